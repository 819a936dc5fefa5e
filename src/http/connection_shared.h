#pragma once

#include <atomic>
#include <cstdint>

#include "http/buffer_budget.h"
#include "http/request_parser.h"

namespace pellith::http::internal {

// How long a connection may wait for its client, in nanoseconds; 0: no limit.
struct TimeLimits {
  std::int64_t headerNs = 0;  // a request head, from its first byte
  std::int64_t bodyNs = 0;    // between two reads of a body
  std::int64_t idleNs = 0;    // for the next request, or for the client's close once closing
};

// Connections closed because their client took too long, by what it was doing. Shared by every
// connection of a server.
struct TimeoutCounters {
  std::atomic<std::uint64_t> header{0};
  std::atomic<std::uint64_t> body{0};
  std::atomic<std::uint64_t> idle{0};
};

// What every connection of a server shares besides its routes.
struct ConnectionShared {
  RequestLimits limits;
  TimeLimits times;
  TimeoutCounters& timeouts;
  // Set when the server stops: answers then close their connection.
  const std::atomic<bool>& stopping;
  // The bytes requests being read may hold; nullptr: not held to one.
  BufferBudget* buffers = nullptr;
};

}  // namespace pellith::http::internal
