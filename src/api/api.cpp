#include "api/api.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>

#include "api/watchdog.h"
#include "common/log_text.h"
#include "core/bundle.h"
#include "http/host_port.h"
#include "http/memory_trim.h"
#include "log/log.h"
#include "metrics/build_info.h"
#include "metrics/process_figures.h"
#include "metrics/process_start.h"
#include "tamberlo/tamberlo.h"

namespace pellith {

namespace {

// How long /healthz waits for the store's answer before it reports the store unreadable.
constexpr std::chrono::milliseconds kHealthDeadline{1000};
// How often the store is read for health when nobody asks, so that pellith_health_ok stays fresh.
constexpr std::chrono::milliseconds kHealthPeriod{10000};
// A request handed to the workers and not taken up for this long: the pool is stuck or far behind.
constexpr std::chrono::milliseconds kWorkerWaitLimit{1000};

// An answer the operator should be able to find in the log: the failures and refusals.
bool Logged(int status) { return status == 400 || status == 404 || status == 413 || status == 500 || status == 503; }

// One line for such an answer, with the operation id when the request got one.
void LogAnswer(int status, std::string_view operationId, std::string_view reason) {
  if (operationId.empty()) {
    log::Printf("⚠️ Answered {}: {}", status, LogSafe(reason));
  } else {
    log::Printf("⚠️ Answered {} to {}: {}", status, operationId, LogSafe(reason));
  }
}

// The reason an error reply carries, without the newline of the plain-text form.
std::string_view ReplyReason(const http::Response& reply) {
  std::string_view body = reply.body;
  if (body.ends_with('\n')) body.remove_suffix(1);
  return body;
}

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
    case ErrorKind::kDeadline:
    case ErrorKind::kOverBudget:
      return 503;
    case ErrorKind::kGone:
      // Never sent (nobody reads it); counted under the status proxies use for a client that left.
      return 499;
    default:
      return 500;
  }
}

// A listener's address as the log shows it: the host as configured ("all interfaces" when none),
// the port as bound.
std::string ShownAddress(std::string_view configured, unsigned short port) {
  const auto split = http::SplitHostPort(configured);
  if (!split || split->host.empty()) return fmt::format("all interfaces, port {}", port);
  return http::JoinHostPort(split->host, std::to_string(port));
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
        http::Response response = HandleTamberloMetrics(r);
        if (Logged(response.status)) LogAnswer(response.status, {}, ReplyReason(response));
        return response;
      },
      http::Dispatch::kInline);
  router.Handle("/tamberlo/operations", [this](const http::Request& r) {
    metrics_.CountTrackingOperations();
    http::Response response = HandleTamberloOperations(r);
    if (Logged(response.status)) LogAnswer(response.status, {}, ReplyReason(response));
    return response;
  });
  return router;
}

http::AdminRouter Server::AdminRoutes(const http::HttpServer& server, metrics::HealthChecker& health) {
  http::AdminRouter routes;
  // The store is asked on the checker's thread; the answer comes back to the connection from there.
  routes.Handle(
      "/healthz",
      [&server, &health](const http::Request&, http::AdminRouter::Done done) {
        if (server.Stopping()) return done(ErrorReply(503, "stopping: answering the requests in flight"));
        if (!server.Serving()) return done(ErrorReply(503, "listener down: not accepting connections"));
        if (const auto waited = server.LongestWorkerWait(); waited >= kWorkerWaitLimit) {
          return done(ErrorReply(503, fmt::format("workers stuck: a request has waited {:.1f} s for one",
                                                  std::chrono::duration<double>(waited).count())));
        }
        health.Check([done = std::move(done)](const Status& read) {
          if (read) return done(ErrorReply(200, "ok"));
          // A missing table is said as it is; other failures are the store's reason for not reading.
          if (read.error().kind == ErrorKind::kNotFound) return done(ErrorReply(503, OneLine(read.error().message)));
          done(ErrorReply(503, OneLine("store unreadable: " + read.error().message)));
        });
      },
      kHealthDeadline,
      [] {
        return ErrorReply(503, fmt::format("store unreadable: no answer within {} s",
                                           std::chrono::duration<double>(kHealthDeadline).count()));
      });
  routes.Handle("/metrics", [this, &server, &health](const http::Request&, http::AdminRouter::Done done) {
    http::Response response;
    response.headers.push_back({"Content-Type", std::string(metrics::kContentType)});
    response.body = metrics::RenderText(MetricsSnapshot(&server, &health));
    done(std::move(response));
  });
  if (metricsRequireToken_) routes.RequireToken("/metrics");
  return routes;
}

metrics::Snapshot Server::MetricsSnapshot(const http::HttpServer* server, const metrics::HealthChecker* health) const {
  metrics::Snapshot snapshot;
  metrics_.Fill(snapshot);
  if (tamberlo_ != nullptr) {
    const BusCounters bus = tamberlo_->GetBusCounters();
    snapshot.bus.publishFailures = bus.publishFailures;
    snapshot.bus.reconnects = bus.reconnects;
    snapshot.bus.disconnects = bus.disconnects;
    snapshot.bus.bufferedBytes = tamberlo_->BusBufferedBytes();
    snapshot.bus.connected = tamberlo_->Connected();
    snapshot.operationsActive = tamberlo_->ActiveOperationCount();
  }
  if (server != nullptr) {
    snapshot.openConnections = server->OpenConnections();
    snapshot.ioThreads = server->IoThreads();
    snapshot.workerThreads = server->WorkerThreads();
    snapshot.maxConnections = server->MaxConnections();
    snapshot.refusedConnections = server->RefusedConnections();
    snapshot.bufferedBytes = server->BufferedBytes();
    snapshot.maxBufferedBytes = server->MaxBufferedBytes();
    const http::HeavyJobCounts heavy = server->HeavyJobs();
    snapshot.heavyRunning = heavy.running;
    snapshot.heavyWaiting = heavy.waiting;
    snapshot.serviceResponses = server->ServiceAnswers().Counted();
    snapshot.adminResponses = server->AdminAnswers().Counted();
    const http::TimeoutCounts timeouts = server->Timeouts();
    snapshot.timeouts = {.header = timeouts.header, .body = timeouts.body, .idle = timeouts.idle};
  }
  snapshot.logLinesDropped = log::DroppedLines();
  snapshot.startTimeSeconds = metrics::ProcessStartTimeSeconds();
  snapshot.process = metrics::ReadProcessFigures();
  if (health != nullptr) {
    using Outcome = metrics::HealthChecker::Outcome;
    const Outcome latest = health->LatestOutcome();
    snapshot.healthOk = latest == Outcome::kUnknown ? -1 : latest == Outcome::kHealthy ? 1 : 0;
  }
  snapshot.version = std::string(metrics::Version());
  snapshot.revision = std::string(metrics::Revision());
  return snapshot;
}

Status Server::Start(std::string_view addr, http::ServerOptions options, std::string_view adminAddr,
                     const SystemdNotifier* notifier) {
  // Asio makes each loop's epoll and wake-up descriptors at once, and throws when it cannot (a
  // very small open-files limit): a start that says why and exits, not an abort.
  std::optional<http::HttpServer> made;
  try {
    made.emplace(Routes(), options);
  } catch (const std::exception& e) {
    return Fail(fmt::format("http: {}", e.what()));
  }
  http::HttpServer& server = *made;
  // Before anything listens: a worker that meets a shortage of descriptors later must not have a
  // request to fail for want of its connection.
  if (auto started = server.StartWorkers([this] { return store_.OpenForThisThread(); }); !started) {
    storeFailedAtStart_ = true;
    return started;
  }
  if (auto listening = server.Listen(addr); !listening) return listening;
  // Declared after the server so it goes first: answers it still holds refer to the server's
  // connections.
  std::optional<metrics::HealthChecker> health;
  if (!adminAddr.empty()) {
    health.emplace(store_, kHealthPeriod);
    if (auto admin = server.ListenAdmin(adminAddr, AdminRoutes(server, *health)); !admin) return admin;
  }
  // Said before the listening line, which stays the last of the start.
  if (!options.tls && !options.tokens && !http::IsLoopbackAddress(addr)) {
    log::Printf(
        "⚠️ The API on {} has neither TLS nor tokens: whoever reaches it reads every bundle and operation (set "
        "PELLITH_TLS_CERT_FILE and PELLITH_TLS_KEY_FILE, PELLITH_API_TOKENS_FILE, or PELLITH_BIND=127.0.0.1)",
        ShownAddress(addr, server.Port()));
  }
  if (adminAddr.empty()) {
    log::Printf("✅ Listening for the API on {}; no admin listener", ShownAddress(addr, server.Port()));
  } else {
    log::Printf("✅ Listening for the API on {}; for health and metrics on {}", ShownAddress(addr, server.Port()),
                ShownAddress(adminAddr, server.AdminPort()));
  }
  // Declared after the server so it stops first: it looks at the server.
  std::optional<ServiceWatchdog> watchdog;
  serving_.store(&server);
  auto served = server.Run([&] {
    if (notifier == nullptr || !notifier->Enabled()) return;
    if (auto told = notifier->Notify("READY=1"); !told) log::Printf("⚠️ {}", told.error().message);
    if (notifier->WatchdogTimeout().count() > 0) watchdog.emplace(server, *notifier, notifier->WatchdogTimeout());
  });
  serving_.store(nullptr);
  if (!served) return served;
  return Fail("http: server closed");
}

void Server::BeginStop() {
  if (http::HttpServer* server = serving_.load()) server->BeginStop();
}

std::size_t Server::RequestsInFlight() const {
  const http::HttpServer* server = serving_.load();
  return server != nullptr ? server->RequestsInFlight() : 0;
}

http::Response Server::HandleDecisionBundle(const http::Request& request) {
  if (request.method != "POST") return ErrorReply(405, "Only POST method is allowed");

  auto decoded = json::DecodeBundleRequest(request.body);
  if (!decoded) {
    LogAnswer(400, {}, decoded.error().message);
    return ErrorReply(400, decoded.error().message);
  }

  if (request.budget != nullptr) request.budget->Allow(bundleTimeout_);
  BundleReport report;
  auto bundle =
      GenerateBundle(BundleSources{store_, tamberlo_, operationIds_, budget_}, *decoded, &report, request.budget);
  if (report.walked) {
    const WalkStats& walked = *report.walked;
    metrics_.CountWalk(walked.reached, walked.skippedRows, walked.skippedAncestors);
    // A walk this large has freed many small blocks, which glibc keeps in the worker's heap unless
    // trimmed: counted as a large release, so the heaps are trimmed off the I/O threads.
    if (walked.reached >= kLargeWalkDecisions) http::NoteLargeRelease(walked.reached * kBytesPerWalkedDecision);
  }
  if (!bundle) {
    const int status = BundleFailureStatus(bundle.error().kind);
    if (Logged(status)) LogAnswer(status, report.operationId, bundle.error().message);
    return ErrorReply(status, bundle.error().message);
  }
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
