#include "api/api.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>

#include "core/bundle.h"
#include "http/memory_trim.h"
#include "metrics/build_info.h"
#include "metrics/process_start.h"
#include "tamberlo/tamberlo.h"

namespace pellith {

namespace {

// How long /healthz waits for the store's answer before it reports the store unreadable.
constexpr std::chrono::milliseconds kHealthDeadline{1000};

// A walk that reached this many decisions freed megabytes of small blocks (its tables, the rows it
// held, the summaries it built: some hundreds of bytes per decision, of which this is the least).
constexpr std::uint64_t kLargeWalkDecisions = 10'000;
constexpr std::uint64_t kBytesPerWalkedDecision = 256;

// The longest text of an operation that /tamberlo/operations shows whole; longer ones (a client's
// query, say) are cut to it, so the listing stays small whatever the clients sent.
constexpr std::size_t kOperationTextBytes = 256;

// A reason on one line: line breaks in an error text become spaces.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The status of a bundle that could not be made: the request's own fault, a start decision that does
// not exist, a bundle larger than the service's budget allows, or a failure of the service.
int BundleFailureStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid:
      return 400;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kOverBudget:
      return 503;
    default:
      return 500;
  }
}

}  // namespace

std::unique_ptr<Server> NewServer(Storage& store) { return std::make_unique<Server>(store); }

http::Router Server::Routes() {
  http::Router router;
  router.Handle("/decision/bundle", [this](const http::Request& r) {
    metrics::BundleRequestRecord record(metrics_);
    http::Response response = HandleDecisionBundle(r);
    record.Answered(response.status);
    return response;
  });
  // The metrics only count the registry under its locks, so they never wait on the store and answer
  // from the I/O thread. The operations listing copies and encodes every operation in flight: it is
  // built on a worker, so that no connection of an I/O thread waits for it.
  router.Handle(
      "/tamberlo/metrics",
      [this](const http::Request& r) {
        metrics_.CountTrackingMetrics();
        return HandleTamberloMetrics(r);
      },
      http::Dispatch::kInline);
  router.Handle("/tamberlo/operations", [this](const http::Request& r) {
    metrics_.CountTrackingOperations();
    return HandleTamberloOperations(r);
  });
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

http::Response Server::HandleDecisionBundle(const http::Request& request) {
  if (request.method != "POST") return ErrorReply(405, "Only POST method is allowed");

  auto decoded = json::DecodeBundleRequest(request.body);
  if (!decoded) return ErrorReply(400, decoded.error().message);

  std::optional<WalkStats> walked;
  auto bundle = GenerateBundle(BundleSources{store_, tamberlo_, operationIds_, budget_}, *decoded, &walked);
  if (walked) {
    metrics_.CountWalk(walked->reached, walked->skippedRows, walked->skippedAncestors);
    // A walk this large has freed many small blocks, which glibc keeps in the worker's heap unless
    // trimmed: counted as a large release, so the heaps are trimmed off the I/O threads.
    if (walked->reached >= kLargeWalkDecisions) http::NoteLargeRelease(walked->reached * kBytesPerWalkedDecision);
  }
  if (!bundle) return ErrorReply(BundleFailureStatus(bundle.error().kind), bundle.error().message);
  return JsonTextReply(std::move(*bundle));
}

http::Response Server::HandleTamberloMetrics(const http::Request&) {
  if (tamberlo_ == nullptr) return ErrorReply(503, "TAMBERLO integration not available");
  return JsonReply(tamberlo_->GetDecisionMetrics());
}

http::Response Server::HandleTamberloOperations(const http::Request&) {
  if (tamberlo_ == nullptr) return ErrorReply(503, "TAMBERLO integration not available");
  return JsonReply(tamberlo_->GetActiveOperations(kOperationTextBytes));
}

}  // namespace pellith
