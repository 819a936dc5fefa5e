#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/replies.h"
#include "common/error.h"
#include "common/systemd_notify.h"
#include "core/bundle_budget.h"
#include "core/operation_ids.h"
#include "http/server.h"
#include "json/reader.h"
#include "metrics/health.h"
#include "metrics/metrics.h"
#include "storage/storage.h"

namespace pellith {

class TamberloIntegration;

// The API server: routes, handlers and reply forms. Holds the store by interface and the tracker by
// an optional pointer that every use checks. Handlers are safe to run concurrently.
class Server {
 public:
  explicit Server(Storage& store) : store_(store) {}

  void SetTamberloIntegration(TamberloIntegration* bb) { tamberlo_ = bb; }
  // How long a bundle may take from its request's arrival; zero (the default): no limit.
  void SetBundleTimeout(std::chrono::milliseconds timeout) { bundleTimeout_ = timeout; }

  // While Start() serves: begins the orderly stop (http::HttpServer::BeginStop), and the requests
  // still in flight. Safe from any thread; before Start() has listened there is nothing to stop.
  void BeginStop();
  std::size_t RequestsInFlight() const;
  // Whether Start() returned because a worker could not open its store connection.
  bool StoreFailedAtStart() const { return storeFailedAtStart_; }
  // What each bundle may take on; past it the bundle answers 503 (the defaults until set).
  void SetBundleBudget(BundleBudget budget) { budget_ = budget; }
  // Whether GET /metrics of the admin listener needs one of the API tokens (when the server has them).
  void SetMetricsRequireToken(bool required) { metricsRequireToken_ = required; }

  // Serves the routes on addr (":port" or "host:port"), and the admin routes on adminAddr unless it is
  // empty; returns only when serving fails. Every worker opens its store connection first
  // (Storage::OpenForThisThread); when one cannot, Start returns that error before it listens, and
  // StoreFailedAtStart() says so. Logs the addresses once both listen. With `notifier`,
  // tells the service manager READY=1 once both accept and, when the manager asks for a watchdog,
  // keeps telling it WATCHDOG=1 while the server makes progress (ServiceWatchdog).
  Status Start(std::string_view addr, http::ServerOptions options = {}, std::string_view adminAddr = {},
               const SystemdNotifier* notifier = nullptr);

  // The route table, also used by tests to serve in-process.
  http::Router Routes();
  // The admin listener's routes: GET /healthz (whether `server` is serving and its workers take up
  // what they are handed within 1 s, then the store through `health`) and GET /metrics. Both objects
  // must outlive the routes.
  http::AdminRouter AdminRoutes(const http::HttpServer& server, metrics::HealthChecker& health);

  // The figures of GET /metrics; `server` supplies the connection figures and `health` the latest
  // health check when given.
  metrics::Snapshot MetricsSnapshot(const http::HttpServer* server,
                                    const metrics::HealthChecker* health = nullptr) const;

  http::Response HandleDecisionBundle(const http::Request& request);
  http::Response HandleTamberloMetrics(const http::Request& request);
  http::Response HandleTamberloOperations(const http::Request& request);

 private:
  Storage& store_;
  TamberloIntegration* tamberlo_ = nullptr;
  std::chrono::milliseconds bundleTimeout_{0};
  std::atomic<http::HttpServer*> serving_{nullptr};  // the server of Start(), while it serves
  bool storeFailedAtStart_ = false;
  OperationIds operationIds_;
  BundleBudget budget_;
  bool metricsRequireToken_ = false;
  metrics::ServiceMetrics metrics_;
};

std::unique_ptr<Server> NewServer(Storage& store);

}  // namespace pellith
