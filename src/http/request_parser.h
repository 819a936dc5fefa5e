#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "http/message.h"

namespace pellith::http {

// Parses one HTTP request straight into a Request: method, headers and body (de-chunked), and the
// raw target into a separate string. Strings already in the Request are overwritten in place, so
// a connection that reuses its Request allocates little once warm. Headers have no size limit of
// their own beyond the parser's header limit. One parser per message; construct a new one for the
// next request.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::string& target) : request_(request), target_(target) {}

  // Valid once the request line has been parsed.
  unsigned Version() const { return version_; }
  bool IsHead() const { return head_; }
  // Valid once the header is complete: the client waits for "100 Continue" before the body.
  bool ExpectsContinue() const { return expectsContinue_; }

 private:
  using ErrorCode = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, std::string_view methodText, std::string_view target,
                       int version, ErrorCode& ec) override;
  void on_response_impl(int, std::string_view, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field name, std::string_view nameText, std::string_view value,
                     ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, ErrorCode& ec) override;
  std::size_t on_body_impl(std::string_view body, ErrorCode& ec) override;
  void on_chunk_header_impl(std::uint64_t size, std::string_view extensions, ErrorCode& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, std::string_view body, ErrorCode& ec) override;
  void on_finish_impl(ErrorCode& ec) override;

  Request& request_;
  std::string& target_;
  std::size_t fields_ = 0;
  unsigned version_ = 11;
  bool head_ = false;
  bool expectsContinue_ = false;
  bool transferEncoding_ = false;
};

}  // namespace pellith::http
