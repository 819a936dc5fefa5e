#pragma once

// The Prometheus text form (exposition format 0.0.4) of everything one scrape shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/histogram.h"

namespace pellith::metrics {

struct BusSnapshot {
  std::uint64_t publishFailures = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t disconnects = 0;
  bool connected = false;
};

// Connections closed for a time limit, by what the client was doing.
struct TimeoutSnapshot {
  std::uint64_t header = 0;
  std::uint64_t body = 0;
  std::uint64_t idle = 0;
};

// Everything one scrape shows.
struct Snapshot {
  std::vector<std::pair<int, std::uint64_t>> bundleRequests;  // by HTTP status, ascending, counted ones only
  HistogramSnapshot bundleSeconds;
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
  unsigned ioThreads = 0;       // of the service port and the admin listener
  unsigned workerThreads = 0;   // that run the bundle handler
  double startTimeSeconds = 0;  // Unix time
  std::string version;
  std::string revision;  // empty when the build does not know it
};

// The exposition text of a snapshot: # HELP and # TYPE for every family, base units.
std::string RenderText(const Snapshot& snapshot);

// The Content-Type of RenderText's answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace pellith::metrics
