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

http::Response errorReply(int status, std::string_view message) {
  http::Response response;
  response.status = status;
  response.removeHeader("Content-Length");
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

http::Response jsonTextReply(std::string text) {
  http::Response response;
  response.status = 200;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(text);
  response.body.push_back('\n');
  return response;
}

http::Router Server::routes() {
  http::Router router;
  router.handle("/decision/bundle", [this](const http::Request& r) { return handleDecisionBundle(r); });
  // The tracking endpoints only copy the registry under its lock, so they never wait on the store
  // and can answer from the I/O thread.
  router.handle(
      "/tamberlo/metrics", [this](const http::Request& r) { return handleTamberloMetrics(r); }, http::Dispatch::Inline);
  router.handle(
      "/tamberlo/operations", [this](const http::Request& r) { return handleTamberloOperations(r); },
      http::Dispatch::Inline);
  return router;
}

Status Server::Start(std::string_view addr, http::ServerOptions options) {
  return http::listenAndServe(addr, routes(), options);
}

std::string Server::nextOperationID() {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t last = lastOperationNanos_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!lastOperationNanos_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return fmt::format("bundle-{}", next);
}

void Server::updatePhase(const std::string& operationID, const char* next) {
  // The tracker logs a failed update itself; the bundle goes on regardless.
  if (Tamberlo != nullptr) (void)Tamberlo->UpdateDecisionPhase(operationID, next);
}

void Server::completeOperation(const std::string& operationID, bool success, json::Object data) {
  if (Tamberlo == nullptr) return;
  auto result = Tamberlo->CompleteDecisionOperation(operationID, success, std::move(data));
  if (!result) log::printf("⚠️ Failed to complete TAMBERLO operation: {}", result.error().message);
}

http::Response Server::handleDecisionBundle(const http::Request& request) {
  if (request.method != "POST") return errorReply(405, "Only POST method is allowed");

  auto decoded = json::decodeBundleRequest(request.body);
  if (!decoded) return errorReply(400, decoded.error().message);
  const DecisionBundleRequest& req = *decoded;
  if (req.StartID.empty() && req.Query.empty()) return errorReply(400, "start_id or query is required");

  const std::string operationID = nextOperationID();

  if (Tamberlo != nullptr) {
    json::Object operationData{
        {"start_id", req.StartID}, {"role", req.Role},   {"max_hops", req.MaxHops},
        {"top_k", req.TopK},       {"query", req.Query},
    };
    const std::int64_t estimatedBeats = estimateBundleComplexity(req);
    auto started = Tamberlo->StartDecisionOperation(operationID, kOperationBundleGeneration, estimatedBeats,
                                                    std::move(operationData));
    if (!started) log::printf("⚠️ Failed to start TAMBERLO tracking: {}", started.error().message);
  }
  updatePhase(operationID, phase::kTraversing);

  // The existence check and the walk read one version of the graph.
  auto read = Store.beginRead();
  auto startNode = Store.GetDecisionMetadata(req.StartID);
  if (!startNode) {
    completeOperation(operationID, false,
                      json::Object{{"error", "failed to get start node"}, {"details", startNode.error().message}});
    return errorReply(500, fmt::format("Failed to get start node: {}", startNode.error().message));
  }
  if (!startNode->has_value()) {
    completeOperation(operationID, false, json::Object{{"error", "start node not found"}});
    return errorReply(404, "Start node not found");
  }

  updatePhase(operationID, phase::kScoring);

  auto walked = WalkBack(Store, req.StartID, req.Query, req.Role, req.MaxHops, req.TopK);
  read.reset();
  if (!walked) {
    completeOperation(operationID, false,
                      json::Object{{"error", "walkback failed"}, {"details", walked.error().message}});
    return errorReply(500, fmt::format("Failed to walk provenance graph: {}", walked.error().message));
  }

  updatePhase(operationID, phase::kSummarizing);

  DecisionBundleResponse response;
  response.Timeline = std::move(*walked);
  const std::span<const DecisionRecordSummary> timeline =
      response.Timeline ? std::span<const DecisionRecordSummary>(*response.Timeline)
                        : std::span<const DecisionRecordSummary>();
  response.BundleID = fmt::format("bundle:{}", req.StartID);
  response.StartID = req.StartID;
  response.GeneratedAt = nowRfc3339Utc();
  response.Summary = fmt::format("Decision bundle for {}, found {} related decisions through {}-hop traversal.",
                                 req.StartID, timeline.size(), req.MaxHops);
  response.ConstraintsSummary = generateConstraintsSummary(timeline);
  response.KeyEvidenceRefs = extractEvidenceRefs(timeline);
  response.GoalAlignment = calculateGoalAlignment(timeline, req.Query);
  response.SuggestedActions = generateSuggestedActions(timeline, req.Role);
  response.Escalation = checkEscalationNeeded(timeline);
  response.CacheHit = false;

  // The operation completes after encoding, so the tracker records what the client actually gets.
  auto text = json::encode(response);
  if (!text) {
    completeOperation(operationID, false,
                      json::Object{{"error", "failed to encode response"}, {"details", text.error().message}});
    return errorReply(500, text.error().message);
  }
  completeOperation(operationID, true,
                    json::Object{{"bundle_id", response.BundleID},
                                 {"decisions_found", static_cast<std::int64_t>(timeline.size())},
                                 {"start_node_id", req.StartID},
                                 {"role", req.Role},
                                 {"max_hops", req.MaxHops}});

  return jsonTextReply(std::move(*text));
}

http::Response Server::handleTamberloMetrics(const http::Request&) {
  if (Tamberlo == nullptr) return errorReply(503, "TAMBERLO integration not available");
  return jsonReply(Tamberlo->GetDecisionMetrics());
}

http::Response Server::handleTamberloOperations(const http::Request&) {
  if (Tamberlo == nullptr) return errorReply(503, "TAMBERLO integration not available");
  return jsonReply(Tamberlo->GetActiveOperations());
}

}  // namespace pellith
