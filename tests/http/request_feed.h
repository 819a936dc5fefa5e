#pragma once

// Drives a RequestParser over a connection's bytes the way the server's session does (a buffer of
// unused bytes, a new parser for each request, one Request reused across them), with no socket.
// Shared by the parser test and the parser's fuzz target.

#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/request_parser.h"

namespace pellith::test {

// What the parser made of one complete request.
struct ParsedRequest {
  std::string method;
  std::string target;
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;
  bool expectsContinue = false;
  bool pausedAfterHeader = false;  // Put() stopped between the header and the body
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t trailerFields = 0;  // the last ones of `headers` came after the chunked body
  std::string body;

  bool operator==(const ParsedRequest&) const = default;
};

// Everything one connection's bytes produced.
struct FeedOutcome {
  std::vector<ParsedRequest> requests;  // complete requests, in order
  int refusal = 0;                      // the status that ended the connection; 0: none
  bool incomplete = false;              // the bytes ended inside a request

  bool operator==(const FeedOutcome&) const = default;
};

// Offers the pieces one after another, as if each arrived in one read.
inline FeedOutcome FeedRequests(const std::vector<std::string_view>& pieces, const http::RequestLimits& limits) {
  FeedOutcome out;
  http::Request request;
  std::string target;
  std::optional<http::RequestParser> parser;
  std::string buffer;
  bool paused = false;
  for (const std::string_view piece : pieces) {
    buffer.append(piece);
    for (;;) {
      if (!parser) {
        if (buffer.empty()) break;
        parser.emplace(request, target, limits);
        paused = false;
      }
      boost::beast::error_code ec;
      const std::size_t used = parser->Put(buffer, ec);
      buffer.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        out.refusal = parser->RefusalStatus(ec);
        return out;
      }
      if (!parser->is_done()) {
        paused = true;
        continue;
      }
      ParsedRequest& r = out.requests.emplace_back();
      r.method = request.method;
      r.target = target;
      r.version = parser->Version();
      r.keepAlive = parser->keep_alive();
      r.head = parser->IsHead();
      r.expectsContinue = parser->ExpectsContinue();
      r.pausedAfterHeader = paused;
      for (const http::Header& h : request.headers) r.headers.emplace_back(h.name, h.value);
      r.trailerFields = parser->TrailerFields();
      r.body = request.body;
      parser.reset();
    }
  }
  out.incomplete = parser.has_value();
  return out;
}

inline FeedOutcome FeedRequests(std::string_view bytes, const http::RequestLimits& limits) {
  return FeedRequests(std::vector<std::string_view>{bytes}, limits);
}

// Printable form of arbitrary bytes.
inline std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

inline std::string Describe(const FeedOutcome& o) {
  std::string out;
  for (const ParsedRequest& r : o.requests) {
    out += "[" + Escaped(r.method) + " " + Escaped(r.target) + " v" + std::to_string(r.version) +
           (r.keepAlive ? " keep-alive" : " close") + (r.head ? " head" : "") +
           (r.expectsContinue ? " expects-continue" : "") + (r.pausedAfterHeader ? " paused" : "");
    for (const auto& [name, value] : r.headers) out += " {" + Escaped(name) + ": " + Escaped(value) + "}";
    if (r.trailerFields != 0) out += " trailers=" + std::to_string(r.trailerFields);
    out += " body=\"" + Escaped(r.body) + "\"] ";
  }
  if (o.refusal != 0) out += "refused " + std::to_string(o.refusal);
  if (o.incomplete) out += "incomplete";
  return out;
}

}  // namespace pellith::test
