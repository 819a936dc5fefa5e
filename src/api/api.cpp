#include "api/api.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <span>

#include "api/rules.h"
#include "common/time_text.h"
#include "core/bundle.h"
#include "log/log.h"
#include "metrics/build_info.h"
#include "models/tracking.h"
#include "tamberlo/tamberlo.h"

namespace pellith {

namespace {

// How long /healthz waits for the store's answer before it reports the store unreadable.
constexpr std::chrono::milliseconds kHealthDeadline{1000};

// A reason on one line: line breaks in an error text become spaces.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// The operation of one bundle request. CompleteOperation() ends it; when the handler leaves without
// that after the operation was started (an early return, an exception), the destructor completes it
// as failed, so it never stays in the registry or counted as active.
class Server::TrackedOperation {
 public:
  TrackedOperation(Server& server, std::string id) : server_(server), id_(std::move(id)) {}
  ~TrackedOperation() {
    if (!started_ || completed_) return;
    try {
      json::Object data{{"error", "bundle handler failed"}};
      data.emplace("details", failure_.empty() ? std::string("ended without completing the operation") : failure_);
      server_.CompleteOperation(*this, false, std::move(data));
    } catch (...) {
      // Out of memory even for this: nothing more can be done here.
    }
  }
  TrackedOperation(const TrackedOperation&) = delete;
  TrackedOperation& operator=(const TrackedOperation&) = delete;

  const std::string& Id() const { return id_; }
  void Started() { started_ = true; }
  void Completed() { completed_ = true; }
  // What ended the handler, for the completion the destructor makes.
  void Failed(std::string what) { failure_ = std::move(what); }

 private:
  Server& server_;
  std::string id_;
  std::string failure_;
  bool started_ = false;
  bool completed_ = false;
};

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
  router.Handle("/decision/bundle", [this](const http::Request& r) {
    metrics::BundleRequestRecord record(metrics_);
    http::Response response = HandleDecisionBundle(r);
    record.Answered(response.status);
    return response;
  });
  // The tracking endpoints only copy the registry under its lock, so they never wait on the store
  // and can answer from the I/O thread.
  router.Handle(
      "/tamberlo/metrics",
      [this](const http::Request& r) {
        metrics_.CountTrackingMetrics();
        return HandleTamberloMetrics(r);
      },
      http::Dispatch::kInline);
  router.Handle(
      "/tamberlo/operations",
      [this](const http::Request& r) {
        metrics_.CountTrackingOperations();
        return HandleTamberloOperations(r);
      },
      http::Dispatch::kInline);
  return router;
}

http::AdminRouter Server::AdminRoutes(const http::HttpServer& server, metrics::HealthChecker& health) {
  http::AdminRouter routes;
  // The store is asked on the checker's thread; the answer comes back to the connection from there.
  routes.Handle(
      "/healthz",
      [&server, &health](const http::Request&, http::AdminRouter::Done done) {
        if (!server.Serving()) return done(ErrorReply(503, "listener down: not accepting connections"));
        health.Check([done = std::move(done)](const Status& read) {
          done(read ? ErrorReply(200, "ok") : ErrorReply(503, OneLine("store unreadable: " + read.error().message)));
        });
      },
      kHealthDeadline,
      [] {
        return ErrorReply(503, fmt::format("store unreadable: no answer within {} s",
                                           std::chrono::duration<double>(kHealthDeadline).count()));
      });
  routes.Handle("/metrics", [this, &server](const http::Request&, http::AdminRouter::Done done) {
    http::Response response;
    response.headers.push_back({"Content-Type", std::string(metrics::kContentType)});
    response.body = metrics::RenderText(MetricsSnapshot(&server));
    done(std::move(response));
  });
  return routes;
}

metrics::Snapshot Server::MetricsSnapshot(const http::HttpServer* server) const {
  metrics::Snapshot snapshot;
  metrics_.Fill(snapshot);
  if (tamberlo_ != nullptr) {
    const BusCounters bus = tamberlo_->GetBusCounters();
    snapshot.bus.publishFailures = bus.publishFailures;
    snapshot.bus.reconnects = bus.reconnects;
    snapshot.bus.disconnects = bus.disconnects;
    snapshot.bus.connected = tamberlo_->Connected();
    snapshot.operationsActive = tamberlo_->ActiveOperationCount();
  }
  if (server != nullptr) {
    snapshot.openConnections = server->OpenConnections();
    snapshot.ioThreads = server->IoThreads();
    snapshot.workerThreads = server->WorkerThreads();
  }
  snapshot.startTimeSeconds = metrics::ProcessStartTimeSeconds();
  snapshot.version = std::string(metrics::Version());
  snapshot.revision = std::string(metrics::Revision());
  return snapshot;
}

Status Server::Start(std::string_view addr, http::ServerOptions options, std::string_view adminAddr) {
  http::HttpServer server(Routes(), options);
  if (auto listening = server.Listen(addr); !listening) return listening;
  // Declared after the server so it goes first: answers it still holds refer to the server's
  // connections.
  std::optional<metrics::HealthChecker> health;
  if (!adminAddr.empty()) {
    health.emplace(store_);
    if (auto admin = server.ListenAdmin(adminAddr, AdminRoutes(server, *health)); !admin) return admin;
  }
  if (auto served = server.Run(); !served) return served;
  return Fail("http: server closed");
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

void Server::UpdatePhase(const TrackedOperation& operation, const char* next) {
  // The tracker logs a failed update itself; the bundle goes on regardless.
  if (tamberlo_ != nullptr) (void)tamberlo_->UpdateDecisionPhase(operation.Id(), next);
}

void Server::CompleteOperation(TrackedOperation& operation, bool success, json::Object data) {
  operation.Completed();
  if (tamberlo_ == nullptr) return;
  auto result = tamberlo_->CompleteDecisionOperation(operation.Id(), success, std::move(data));
  if (!result) log::Printf("⚠️ Failed to complete TAMBERLO operation: {}", result.error().message);
}

http::Response Server::HandleDecisionBundle(const http::Request& request) {
  if (request.method != "POST") return ErrorReply(405, "Only POST method is allowed");

  auto decoded = json::DecodeBundleRequest(request.body);
  if (!decoded) return ErrorReply(400, decoded.error().message);
  const DecisionBundleRequest& req = *decoded;
  if (req.StartID.empty() && req.Query.empty()) return ErrorReply(400, "start_id or query is required");

  // The guard stands for the operation id from here on; an exception records what it was before the
  // HTTP layer turns it into a 500.
  TrackedOperation operation(*this, NextOperationId());
  try {
    return GenerateBundle(req, operation);
  } catch (const std::exception& e) {
    operation.Failed(e.what());
    throw;
  } catch (...) {
    operation.Failed("unknown exception");
    throw;
  }
}

// Everything after the request has been checked, under the request's tracked operation.
http::Response Server::GenerateBundle(const DecisionBundleRequest& req, TrackedOperation& operation) {
  if (tamberlo_ != nullptr) {
    json::Object operationData{
        {"start_id", req.StartID}, {"role", req.Role},   {"max_hops", req.MaxHops},
        {"top_k", req.TopK},       {"query", req.Query},
    };
    const std::int64_t estimatedBeats = EstimateBundleComplexity(req);
    auto started = tamberlo_->StartDecisionOperation(operation.Id(), kOperationBundleGeneration, estimatedBeats,
                                                     std::move(operationData));
    if (started) {
      operation.Started();
    } else {
      log::Printf("⚠️ Failed to start TAMBERLO tracking: {}", started.error().message);
    }
  }
  UpdatePhase(operation, phase::kTraversing);

  // The existence check and the walk read one version of the graph. A store that cannot begin the
  // read answers as the lookup would have.
  auto read = store_.BeginRead();
  const Result<bool> startNode = read ? store_.HasDecision(req.StartID) : std::unexpected(std::move(read.error()));
  if (!startNode) {
    CompleteOperation(operation, false,
                      json::Object{{"error", "failed to get start node"}, {"details", startNode.error().message}});
    return ErrorReply(500, fmt::format("Failed to get start node: {}", startNode.error().message));
  }
  if (!*startNode) {
    CompleteOperation(operation, false, json::Object{{"error", "start node not found"}});
    return ErrorReply(404, "Start node not found");
  }

  UpdatePhase(operation, phase::kScoring);

  WalkStats walkStats;
  auto walked = WalkBack(store_, req.StartID, req.Query, req.Role, req.MaxHops, req.TopK, &walkStats);
  read->reset();
  metrics_.CountWalk(walkStats.reached, walkStats.skippedRows, walkStats.skippedAncestors);
  if (!walked) {
    CompleteOperation(operation, false,
                      json::Object{{"error", "walkback failed"}, {"details", walked.error().message}});
    return ErrorReply(500, fmt::format("Failed to walk provenance graph: {}", walked.error().message));
  }

  UpdatePhase(operation, phase::kSummarizing);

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
  // A typical bundle takes about 400 bytes per decision and 600 for the rest; the reserve leaves
  // room above that, so most bundles are written without growing the buffer.
  auto text = json::Encode(response, 1024 + 512 * timeline.size());
  if (!text) {
    CompleteOperation(operation, false,
                      json::Object{{"error", "failed to encode response"}, {"details", text.error().message}});
    return ErrorReply(500, text.error().message);
  }
  CompleteOperation(operation, true,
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
