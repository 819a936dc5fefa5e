#pragma once

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>

#include "http/answer_counts.h"
#include "http/api_tokens.h"
#include "http/connection_shared.h"
#include "http/io_loops.h"
#include "http/loop_occupancy.h"
#include "http/router.h"
#include "http/worker_pool.h"

namespace pellith::http::internal {

// What every session shares: read-only routes, limits and time limits, the pool that runs the
// handlers, the count of open connections and that of the answers written, and the tokens a
// request must bring (nullptr: none).
struct SessionShared {
  const Router& router;
  WorkerPool& pool;
  ConnectionShared connection;
  std::atomic<std::int64_t>& openConnections;
  AnswerCounts& answers;
  ApiTokens* tokens = nullptr;
};

// Serves `socket`, a client connection of the service's own port placed on `loop`, as a session
// that lives as long as the connection (see Session in session.cpp for where its handlers run). The
// session type stays inside session.cpp, so that the compiler has its per-request code and
// Connection's in one unit, with internal linkage, and can inline them into one another.
void StartSession(Socket socket, const SessionShared& shared, IoLoops& loops, std::size_t loop);
// The same over TLS with `tls`'s certificate and settings.
void StartTlsSession(Socket socket, boost::asio::ssl::context& tls, const SessionShared& shared, IoLoops& loops,
                     std::size_t loop);

}  // namespace pellith::http::internal
