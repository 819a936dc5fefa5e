#pragma once

// Writing the head of a response, and the whole of the HTTP layer's own error answers, without a
// socket. The connection code in connection.h drives it; tests and benchmarks call it directly.

#include <string>
#include <string_view>

#include "http/message.h"

namespace pellith::http {

// How a response goes out on its connection.
struct ReplyContext {
  unsigned version = 11;  // of the request: 10 or 11
  bool keepAlive = true;  // false: the response announces the close
  bool headOnly = false;  // HEAD request: headers only
};

// Writes the status line and headers of `response` (replacing `out`'s contents): the handler's
// headers in order except Content-Length and Transfer-Encoding, then Content-Length and the
// Connection header the context needs. Returns whether the body must follow.
bool WriteResponseHead(std::string& out, const Response& response, const ReplyContext& context);

// Writes a whole error answer of the HTTP layer itself ("400 Bad Request" and the like) that ends
// the connection (replacing `out`'s contents), with a Retry-After header when `retryAfterSeconds`
// is not 0.
void WriteConnectionError(std::string& out, int status, unsigned version, unsigned retryAfterSeconds = 0);

// The reason phrase Beast gives for a status code.
std::string_view ReasonPhrase(int status);

}  // namespace pellith::http
