/*
 * Builds HTTP/1.x response text in a caller's string, which is cleared first so its capacity can
 * be reused. One path writes only a head and tells the caller whether to send the body after it;
 * the other writes a complete closing error answer. Both share the number and reason-phrase
 * helpers.
 */
#include "http/response_head.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>

#include "common/ascii.h"

namespace pellith::http {

namespace {

void AppendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code can
  // be ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  return boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
}

bool WriteResponseHead(std::string& out, const Response& response, const ReplyContext& context) {
  out.clear();
  out.append(context.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(response.status));
  out.push_back(' ');
  out.append(ReasonPhrase(response.status));
  out.append("\r\n");
  for (const Header& h : response.headers) {
    // Framing and the connection's fate are this layer's business, not the handler's.
    if (EqualsIgnoreCase(h.name, "Content-Length") || EqualsIgnoreCase(h.name, "Transfer-Encoding") ||
        EqualsIgnoreCase(h.name, "Connection")) {
      continue;
    }
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
    out.append("\r\n");
  }
  // 1xx, 204 and 304 answers have no body, so they get no Content-Length either. HEAD still
  // announces the length: a 5-byte body gives "Content-Length: 5" but returns false.
  const bool bodyAllowed = response.status >= 200 && response.status != 204 && response.status != 304;
  if (bodyAllowed) {
    out.append("Content-Length: ");
    AppendNumber(out, response.body.size());
    out.append("\r\n");
  }
  // HTTP/1.1 connections persist by default; a 1.0 client must be told.
  if (!context.keepAlive) {
    out.append("Connection: close\r\n");
  } else if (context.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return bodyAllowed && !context.headOnly && !response.body.empty();
}

void WriteConnectionError(std::string& out, int status, unsigned version, unsigned retryAfterSeconds) {
  // Built first because it doubles as the status line's tail: 404 gives "404 Not Found" in both
  // places, with Content-Length 13.
  std::string body;
  AppendNumber(body, static_cast<std::uint64_t>(status));
  body.push_back(' ');
  body.append(ReasonPhrase(status));

  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(body);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  if (retryAfterSeconds != 0) {
    out.append("Retry-After: ");
    AppendNumber(out, retryAfterSeconds);
    out.append("\r\n");
  }
  out.append("Content-Length: ");
  AppendNumber(out, body.size());
  out.append("\r\n\r\n");
  out.append(body);
}

}  // namespace pellith::http
