#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace pellith::http {

// How much of a body whose length is announced is reserved at once; past it the body grows as it
// comes, so that a client announcing a large body it never sends cannot pin that much memory.
inline constexpr std::uint64_t kMaxUpfrontBodyReserve = std::uint64_t{1} << 20;

// What one request may hold.
struct RequestLimits {
  std::uint32_t headerBytes = 1u << 20;              // the header block, and the trailer section with it (431)
  std::size_t fields = 1000;                         // header and trailer fields (431)
  std::size_t chunkLineBytes = 4096;                 // a chunk's size and extensions (400)
  std::uint64_t bodyBytes = std::uint64_t{1} << 20;  // the body, after de-chunking (413)
};

// Parses one HTTP request straight into a Request: method, headers and body (de-chunked), and the
// raw target into a separate string. Strings already in the Request are overwritten in place, so
// a connection that reuses its Request allocates little once warm. One parser per message;
// construct a new one for the next request.
//
// Empty lines before the request line are skipped. Beyond Beast's own checks it holds the request to
// the framing HTTP/1.1 asks of a server: one Host
// (required in HTTP/1.1); Transfer-Encoding exactly "chunked" (501 otherwise), never in HTTP/1.0
// nor beside Content-Length; HTTP/1.x later than 1.1 read as 1.1, later major versions 505; Expect
// only "100-continue" (417); every line ended by CR LF and a chunk size followed by an extension
// or CR LF; and the limits above. What it answers does not depend on how the bytes are split into
// reads.
class RequestParser final : private boost::beast::http::basic_parser<true> {
 public:
  using ErrorCode = boost::beast::error_code;

  RequestParser(Request& request, std::string& target, const RequestLimits& limits = {});

  // Feeds the bytes received and not yet used; returns how many it used. The caller keeps the rest
  // and offers it again, with more bytes appended, on the next call. `ec` is
  // boost::beast::http::error::need_more when the request needs more bytes than `input` holds; any
  // other error refuses the request: answer RefusalStatus(ec) and close the connection. Without an
  // error the request is complete (is_done()), or its header has just become complete and the body
  // follows: the call returns there so that the caller can answer "100 Continue" first.
  std::size_t Put(std::string_view input, ErrorCode& ec);

  // The status that answers a request Put() refused with `ec`.
  int RefusalStatus(const ErrorCode& ec) const;
  // Why, in a few words for the log.
  std::string RefusalReason(const ErrorCode& ec) const;
  // Whether the request line has been taken: the request has begun, though no byte of it may wait.
  bool RequestLineRead() const { return requestLine_; }

  using basic_parser::is_done;
  using basic_parser::is_header_done;
  using basic_parser::keep_alive;

  // The bytes of the head parsed so far.
  std::size_t HeaderBytes() const { return headerBytes_; }
  // Valid once the header is complete: the body's announced length, if it has one.
  std::optional<std::uint64_t> ContentLength() const {
    const auto length = content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  // Valid once the request line has been parsed.
  unsigned Version() const { return version_; }
  bool IsHead() const { return head_; }
  // Valid once the header is complete: the client waits for "100 Continue" before the body.
  bool ExpectsContinue() const { return expectsContinue_; }
  // How many of the request's last headers came from the trailer section of a chunked body.
  std::size_t TrailerFields() const { return trailerFields_; }

 private:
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

  enum class ChunkLine {
    kParse,       // hand it to Beast
    kIncomplete,  // wait for more bytes
    kRefused,     // refusal_ says how to answer
  };
  // What Beast may read next: none of the bytes yet (to wait for more, or refused with refusal_
  // set), or `bytes`, after which the request is refused with `refusalAfter` unless Beast found a
  // fault first.
  struct Step {
    std::string_view bytes;
    int refusalAfter = 0;
  };
  Step HeaderStep(std::string_view rest);
  Step ChunkStep(std::string_view rest);
  static std::size_t EmptyLinesAhead(std::string_view rest);
  std::size_t CheckRequestLine(std::string_view rest);
  std::size_t ScanHeaderLines(std::string_view rest, std::size_t from);
  ChunkLine CheckChunkLine(std::string_view rest);
  ChunkLine Refused(int status, const char* why = nullptr);
  void Refuse(int status, ErrorCode& ec, const char* why = nullptr);
  bool FoldedAfter(std::string_view nameText) const;
  void NoteExpectations(std::string_view value);

  Request& request_;
  std::string& target_;
  RequestLimits limits_;
  int refusal_ = 0;              // set when the refusal is this class's own
  std::string_view refusalWhy_;  // and, for some, why

  // The bytes of the current call to Beast.
  const char* stepBegin_ = nullptr;
  const char* stepEnd_ = nullptr;

  // The header block.
  std::size_t headerBytes_ = 0;  // parsed so far
  std::size_t scannedTo_ = 0;    // looked at for line ends so far
  bool headerEnd_ = false;       // the empty line that ends the block is in view
  bool requestLine_ = false;     // parsed
  char versionMajor_ = '1';
  char versionMinor_ = '1';
  std::string patchedLine_;  // the request line with its version read as 1.1
  unsigned version_ = 11;
  bool head_ = false;
  std::size_t fields_ = 0;
  std::size_t hosts_ = 0;
  std::size_t transferEncodings_ = 0;
  bool codingsNotChunked_ = false;
  bool contentLength_ = false;
  bool expectsContinue_ = false;
  bool expectationFailed_ = false;

  // The chunked body.
  bool atChunkLine_ = false;  // the next bytes are a chunk's size line
  bool expectCrlf_ = false;   // ... preceded by the CR LF that ends the chunk before
  bool inTrailers_ = false;
  std::size_t trailerFields_ = 0;
};

}  // namespace pellith::http
