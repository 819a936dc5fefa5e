#include "http/request_parser.h"

#include <algorithm>

#include "common/ascii.h"

namespace pellith::http {

namespace bhttp = boost::beast::http;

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
  header.name.assign(nameText);
  header.value.assign(value);
  if (name == bhttp::field::expect && EqualsIgnoreCase(value, "100-continue")) expectsContinue_ = true;
  if (name == bhttp::field::transfer_encoding) transferEncoding_ = true;
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  request_.headers.resize(fields_);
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

void RequestParser::on_chunk_header_impl(std::uint64_t, std::string_view, ErrorCode&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view body, ErrorCode&) {
  request_.body.append(body);
  return body.size();
}

void RequestParser::on_finish_impl(ErrorCode&) {}

}  // namespace pellith::http
