#include "http/request_parser.h"

#include <algorithm>

#include "common/ascii.h"

namespace pellith::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& request, std::string& target, const RequestLimits& limits)
    : request_(request), target_(target) {
  header_limit(limits.headerBytes);
  body_limit(limits.bodyBytes);
}

std::size_t RequestParser::Put(std::string_view input, ErrorCode& ec) {
  ec = {};
  const bool headerWasDone = is_header_done();
  std::size_t used = 0;
  // Beast's parser, not eager, takes one step per call: the header, or one piece of the body.
  while (!is_done()) {
    const std::string_view rest = input.substr(used);
    if (rest.empty() || (atChunkLine_ && ShortLastChunk(rest))) {
      ec = bhttp::error::need_more;
      break;
    }
    const std::size_t n = put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    used += n;
    if (ec) break;
    if (!headerWasDone && is_header_done()) break;
    if (n == 0) {
      ec = bhttp::error::need_more;
      break;
    }
  }
  return used;
}

// Beast resumes the last chunk expecting at least five bytes in view (it asserts so where
// assertions are on). That happens when fewer arrived after it had found the line's end; with so
// few it would only ask for more, so wait for them here.
bool RequestParser::ShortLastChunk(std::string_view rest) const {
  const std::size_t start = expectCrlf_ ? 2 : 0;
  if (rest.size() <= start || rest.size() >= start + 5 || rest[start] != '0') return false;
  if (expectCrlf_ && (rest[0] != '\r' || rest[1] != '\n')) return false;
  const std::size_t cr = rest.find('\r', start);
  return cr != std::string_view::npos && cr + 1 < rest.size() && rest[cr + 1] == '\n';
}

int RequestParser::RefusalStatus(const ErrorCode& ec) const {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

void RequestParser::on_request_impl(bhttp::verb method, std::string_view methodText, std::string_view target,
                                    int version, ErrorCode&) {
  request_.method.assign(methodText);
  target_.assign(target);
  request_.body.clear();
  version_ = version == 10 ? 10 : 11;
  head_ = method == bhttp::verb::head;
}

void RequestParser::on_field_impl(bhttp::field name, std::string_view nameText, std::string_view value, ErrorCode&) {
  if (fields_ == request_.headers.size()) request_.headers.emplace_back();
  Header& header = request_.headers[fields_++];
  if (inTrailers_) ++trailerFields_;
  header.name.assign(nameText);
  header.value.assign(value);
  if (name == bhttp::field::expect && EqualsIgnoreCase(value, "100-continue")) expectsContinue_ = true;
  if (name == bhttp::field::transfer_encoding) transferEncoding_ = true;
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  request_.headers.resize(fields_);
  atChunkLine_ = chunked();
  // Beast reads a request whose transfer codings do not end in chunked as having no body, so its
  // body bytes would be served as the next request on the connection. Its length cannot be known:
  // refuse it (400, and the connection is closed).
  if (transferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, ErrorCode&) {
  // The parser has already held the length against the body limit. The reservation is capped so
  // that a client announcing a large body it never sends cannot pin that much memory.
  constexpr std::uint64_t kMaxUpfrontReserve = 1 << 20;
  if (contentLength) request_.body.reserve(static_cast<std::size_t>(std::min(*contentLength, kMaxUpfrontReserve)));
}

std::size_t RequestParser::on_body_impl(std::string_view body, ErrorCode&) {
  request_.body.append(body);
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, std::string_view, ErrorCode&) {
  atChunkLine_ = false;
  // The last chunk: the trailer fields follow.
  if (size == 0) inTrailers_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, std::string_view body, ErrorCode&) {
  request_.body.append(body);
  if (body.size() == remain) {
    // The chunk's CR LF ends it; Beast reads that as the start of the next chunk's line.
    atChunkLine_ = true;
    expectCrlf_ = true;
  }
  return body.size();
}

void RequestParser::on_finish_impl(ErrorCode&) {}

}  // namespace pellith::http
