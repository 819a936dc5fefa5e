#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "http/admin_router.h"
#include "http/answer_counts.h"
#include "http/api_tokens.h"
#include "http/connection_shared.h"
#include "http/io_loops.h"

namespace pellith::http::internal {

// Serves `socket`, a connection to the admin listener placed on `loop`, from `routes` on the
// connection's I/O thread, for as long as the connection lives. The session type stays inside
// admin_session.cpp, as the service port's does inside session.cpp.
// Its answers are counted in `answers`, and the connection in `open` while it lives.
// `tokens` (nullptr: none) guard the routes that need a token.
void StartAdminSession(Socket socket, const AdminRouter& routes, const ConnectionShared& shared, AnswerCounts& answers,
                       ApiTokens* tokens, std::atomic<std::int64_t>& open, IoLoops& loops, std::size_t loop);

}  // namespace pellith::http::internal
