#include "api/api.h"

#include <fmt/format.h>

#include <chrono>
#include <span>

#include "api/rules.h"
#include "common/time_text.h"
#include "core/bundle.h"
#include "log/log.h"
#include "models/tracking.h"
#include "tamberlo/tamberlo.h"

namespace pellith {

std::unique_ptr<Server> NewServer(Storage& store) { return std::make_unique<Server>(store); }

http::Response ErrorReply(int status, std::string_view message) {
  http::Response response;
  response.status = status;
  response.RemoveHeader("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

http::Response JsonTextReply(std::string text) {
  http::Response response;
  response.status = 200;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(text);
  response.body.push_back('\n');
  return response;
}

http::Router Server::Routes() {
  http::Router router;
  router.Handle("/decision/bundle", [this](const http::Request& r) { return HandleDecisionBundle(r); });
  // The tracking endpoints only copy the registry under its lock, so they never wait on the store
  // and can answer from the I/O thread.
  router.Handle(
      "/tamberlo/metrics", [this](const http::Request& r) { return HandleTamberloMetrics(r); },
      http::Dispatch::kInline);
  router.Handle(
      "/tamberlo/operations", [this](const http::Request& r) { return HandleTamberloOperations(r); },
      http::Dispatch::kInline);
  return router;
}

Status Server::Start(std::string_view addr, http::ServerOptions options) {
  return http::ListenAndServe(addr, Routes(), options);
}

std::string Server::NextOperationId() {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t last = lastOperationNanos_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!lastOperationNanos_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return fmt::format("bundle-{}", next);
}

void Server::UpdatePhase(const std::string& operationID, const char* next) {
  // The tracker logs a failed update itself; the bundle goes on regardless.
  if (tamberlo_ != nullptr) (void)tamberlo_->UpdateDecisionPhase(operationID, next);
}

void Server::CompleteOperation(const std::string& operationID, bool success, json::Object data) {
  if (tamberlo_ == nullptr) return;
  auto result = tamberlo_->CompleteDecisionOperation(operationID, success, std::move(data));
  if (!result) log::Printf("⚠️ Failed to complete TAMBERLO operation: {}", result.error().message);
}

http::Response Server::HandleDecisionBundle(const http::Request& request) {
  if (request.method != "POST") return ErrorReply(405, "Only POST method is allowed");

  auto decoded = json::DecodeBundleRequest(request.body);
  if (!decoded) return ErrorReply(400, decoded.error().message);
  const DecisionBundleRequest& req = *decoded;
  if (req.StartID.empty() && req.Query.empty()) return ErrorReply(400, "start_id or query is required");

  const std::string operationID = NextOperationId();

  if (tamberlo_ != nullptr) {
    json::Object operationData{
        {"start_id", req.StartID}, {"role", req.Role},   {"max_hops", req.MaxHops},
        {"top_k", req.TopK},       {"query", req.Query},
    };
    const std::int64_t estimatedBeats = EstimateBundleComplexity(req);
    auto started = tamberlo_->StartDecisionOperation(operationID, kOperationBundleGeneration, estimatedBeats,
                                                     std::move(operationData));
    if (!started) log::Printf("⚠️ Failed to start TAMBERLO tracking: {}", started.error().message);
  }
  UpdatePhase(operationID, phase::kTraversing);

  // The existence check and the walk read one version of the graph. A store that cannot begin the
  // read answers as the lookup would have.
  auto read = store_.BeginRead();
  Result<std::optional<DecisionRecordSummary>> startNode =
      read ? store_.GetDecisionMetadata(req.StartID) : std::unexpected(std::move(read.error()));
  if (!startNode) {
    CompleteOperation(operationID, false,
                      json::Object{{"error", "failed to get start node"}, {"details", startNode.error().message}});
    return ErrorReply(500, fmt::format("Failed to get start node: {}", startNode.error().message));
  }
  if (!startNode->has_value()) {
    CompleteOperation(operationID, false, json::Object{{"error", "start node not found"}});
    return ErrorReply(404, "Start node not found");
  }

  UpdatePhase(operationID, phase::kScoring);

  auto walked = WalkBack(store_, req.StartID, req.Query, req.Role, req.MaxHops, req.TopK);
  read->reset();
  if (!walked) {
    CompleteOperation(operationID, false,
                      json::Object{{"error", "walkback failed"}, {"details", walked.error().message}});
    return ErrorReply(500, fmt::format("Failed to walk provenance graph: {}", walked.error().message));
  }

  UpdatePhase(operationID, phase::kSummarizing);

  DecisionBundleResponse response;
  response.Timeline = std::move(*walked);
  const std::span<const DecisionRecordSummary> timeline =
      response.Timeline ? std::span<const DecisionRecordSummary>(*response.Timeline)
                        : std::span<const DecisionRecordSummary>();
  response.BundleID = fmt::format("bundle:{}", req.StartID);
  response.StartID = req.StartID;
  response.GeneratedAt = NowRfc3339Utc();
  response.Summary = fmt::format("Decision bundle for {}, found {} related decisions through {}-hop traversal.",
                                 req.StartID, timeline.size(), req.MaxHops);
  response.ConstraintsSummary = GenerateConstraintsSummary(timeline);
  response.KeyEvidenceRefs = ExtractEvidenceRefs(timeline);
  response.GoalAlignment = CalculateGoalAlignment(timeline, req.Query);
  response.SuggestedActions = GenerateSuggestedActions(timeline, req.Role);
  response.Escalation = CheckEscalationNeeded(timeline);
  response.CacheHit = false;

  // The operation completes after encoding, so the tracker records what the client actually gets.
  auto text = json::Encode(response);
  if (!text) {
    CompleteOperation(operationID, false,
                      json::Object{{"error", "failed to encode response"}, {"details", text.error().message}});
    return ErrorReply(500, text.error().message);
  }
  CompleteOperation(operationID, true,
                    json::Object{{"bundle_id", response.BundleID},
                                 {"decisions_found", static_cast<std::int64_t>(timeline.size())},
                                 {"start_node_id", req.StartID},
                                 {"role", req.Role},
                                 {"max_hops", req.MaxHops}});

  return JsonTextReply(std::move(*text));
}

http::Response Server::HandleTamberloMetrics(const http::Request&) {
  if (tamberlo_ == nullptr) return ErrorReply(503, "TAMBERLO integration not available");
  return JsonReply(tamberlo_->GetDecisionMetrics());
}

http::Response Server::HandleTamberloOperations(const http::Request&) {
  if (tamberlo_ == nullptr) return ErrorReply(503, "TAMBERLO integration not available");
  return JsonReply(tamberlo_->GetActiveOperations());
}

}  // namespace pellith
