#pragma once

// The Prometheus text form (exposition format 0.0.4) of everything one scrape shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/process_figures.h"

namespace pellith::metrics {

struct BusSnapshot {
  std::uint64_t publishFailures = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t bufferedBytes = 0;  // what the client holds, not yet sent
  bool connected = false;
};

// What a bundle's latency is told apart by: the class of its answer's status.
enum class Outcome : std::uint8_t { kSuccess, kClientError, kServerError };
inline constexpr std::size_t kOutcomeCount = 3;
// The outcome label's values, in the order of Outcome.
inline constexpr std::array<std::string_view, kOutcomeCount> kOutcomeNames{"success", "client_error", "server_error"};
// 2xx and 3xx succeed, 4xx are the client's, anything else the server's.
inline constexpr Outcome OutcomeOf(int status) {
  if (status >= 200 && status < 400) return Outcome::kSuccess;
  if (status >= 400 && status < 500) return Outcome::kClientError;
  return Outcome::kServerError;
}

// Every status the bundle handler answers, and every status a listener writes (its handlers', the
// router's 301 and 404, the parser's refusals, the time limit's 408, a refused token's 401): shown
// from the start at 0, so that rates and ratios over them exist before the first such answer.
inline constexpr std::array kBundleStatuses{200, 400, 404, 405, 499, 500, 503};
inline constexpr std::array kResponseStatuses{200, 301, 400, 401, 404, 405, 408, 413, 417, 431, 500, 501, 503, 505};

// Connections closed for a time limit, by what the client was doing.
struct TimeoutSnapshot {
  std::uint64_t header = 0;
  std::uint64_t body = 0;
  std::uint64_t idle = 0;
};

// Everything one scrape shows. The status lists hold the statuses counted, ascending; the text
// shows the pre-declared ones beside them.
struct Snapshot {
  std::vector<std::pair<int, std::uint64_t>> bundleRequests;    // by HTTP status
  std::array<HistogramSnapshot, kOutcomeCount> bundleSeconds;   // by Outcome
  std::vector<std::pair<int, std::uint64_t>> serviceResponses;  // every answer on the service port
  std::vector<std::pair<int, std::uint64_t>> adminResponses;    // every answer on the admin listener
  std::uint64_t trackingMetricsRequests = 0;
  std::uint64_t trackingOperationsRequests = 0;
  std::uint64_t skippedRows = 0;
  std::uint64_t skippedAncestors = 0;
  HistogramSnapshot walkDecisions;
  BusSnapshot bus;
  std::int64_t operationsActive = 0;
  std::int64_t openConnections = 0;
  TimeoutSnapshot timeouts;
  std::uint64_t logLinesDropped = 0;
  unsigned ioThreads = 0;      // of the service port and the admin listener
  unsigned workerThreads = 0;  // that run the bundle handler
  // The limits of the service port and how near they are.
  std::uint64_t maxConnections = 0;
  std::uint64_t refusedConnections = 0;  // closed at once, past maxConnections
  std::uint64_t bufferedBytes = 0;       // held by requests being read
  std::uint64_t maxBufferedBytes = 0;
  // Heavy bundles (see http::WorkerPool): running, and waiting for their turn.
  std::uint64_t heavyRunning = 0;
  std::uint64_t heavyWaiting = 0;
  double startTimeSeconds = 0;  // Unix time
  ProcessFigures process;
  // The latest health check's outcome (HealthChecker::LatestOutcome): 1 passed, 0 failed, -1 none yet.
  int healthOk = -1;
  std::string version;
  std::string revision;  // empty when the build does not know it
};

// The exposition text of a snapshot: # HELP and # TYPE for every family, base units.
std::string RenderText(const Snapshot& snapshot);

// The Content-Type of RenderText's answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace pellith::metrics
