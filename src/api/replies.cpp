/*
 * Builds whole replies in memory: status and headers first, then the body, which is the given text
 * unchanged plus one newline.
 */
#include "api/replies.h"

namespace pellith {

http::Response ErrorReply(int status, std::string_view message) {
  http::Response response;
  response.status = status;
  response.RemoveHeader("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  // Room for the message and its newline, so neither append below has to reallocate.
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

http::Response JsonTextReply(std::string text) {
  http::Response response;
  response.status = 200;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(text);
  response.body.push_back('\n');
  return response;
}

}  // namespace pellith
