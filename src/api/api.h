#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/replies.h"
#include "common/error.h"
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
  // What each bundle may take on; past it the bundle answers 503 (the defaults until set).
  void SetBundleBudget(BundleBudget budget) { budget_ = budget; }

  // Serves the routes on addr (":port" or "host:port"), and the admin routes on adminAddr unless it is
  // empty; returns only when serving fails.
  Status Start(std::string_view addr, http::ServerOptions options = {}, std::string_view adminAddr = {});

  // The route table, also used by tests to serve in-process.
  http::Router Routes();
  // The admin listener's routes: GET /healthz (the store through `health`, and whether `server` is
  // serving) and GET /metrics. Both objects must outlive the routes.
  http::AdminRouter AdminRoutes(const http::HttpServer& server, metrics::HealthChecker& health);

  // The figures of GET /metrics; `server` supplies the connection figures when given.
  metrics::Snapshot MetricsSnapshot(const http::HttpServer* server) const;

  http::Response HandleDecisionBundle(const http::Request& request);
  http::Response HandleTamberloMetrics(const http::Request& request);
  http::Response HandleTamberloOperations(const http::Request& request);

 private:
  Storage& store_;
  TamberloIntegration* tamberlo_ = nullptr;
  OperationIds operationIds_;
  BundleBudget budget_;
  metrics::ServiceMetrics metrics_;
};

std::unique_ptr<Server> NewServer(Storage& store);

}  // namespace pellith
