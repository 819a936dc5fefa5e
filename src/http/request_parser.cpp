#include "http/request_parser.h"

#include <algorithm>

#include "common/ascii.h"

namespace pellith::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& request, std::string& target, const RequestLimits& limits)
    : request_(request), target_(target), limits_(limits) {
  header_limit(limits.headerBytes);
  body_limit(limits.bodyBytes);
}

std::size_t RequestParser::Put(std::string_view input, ErrorCode& ec) {
  ec = {};
  const bool headerWasDone = is_header_done();
  std::size_t used = 0;
  // Beast's parser, not eager, takes one step per call: the header, or one piece of the body. Each
  // chunk line is looked at here before Beast sees it.
  while (!is_done()) {
    const std::string_view rest = input.substr(used);
    if (rest.empty()) {
      ec = bhttp::error::need_more;
      break;
    }
    const bool inHeader = !is_header_done();
    std::string_view step = rest;
    if (inHeader) {
      // Beast holds its limit against the bytes it has not parsed yet; what it parsed counts too.
      header_limit(static_cast<std::uint32_t>(limits_.headerBytes - headerBytes_));
      if (!requestLine_) {
        const std::size_t line = CheckRequestLine(rest);
        if (line == 0) {
          ec = refusal_ == 0 ? bhttp::error::need_more : bhttp::error::bad_version;
          break;
        }
        step = rest.substr(0, line);
      }
    } else if (atChunkLine_) {
      const ChunkLine line = CheckChunkLine(rest);
      if (line == ChunkLine::kRefused) {
        ec = refusal_ == 431 ? bhttp::error::header_limit : bhttp::error::bad_chunk;
        break;
      }
      if (line == ChunkLine::kIncomplete) {
        ec = bhttp::error::need_more;
        break;
      }
    }
    const std::size_t n = put(boost::asio::const_buffer(step.data(), step.size()), ec);
    used += n;
    if (inHeader) headerBytes_ += n;
    // The request line alone was offered: Beast took it and wants the fields.
    if (ec == bhttp::error::need_more && step.size() < rest.size() && n == step.size()) ec = {};
    if (ec) break;
    if (!headerWasDone && is_header_done()) break;
    if (n == 0) {
      ec = bhttp::error::need_more;
      break;
    }
  }
  return used;
}

// `rest` starts with the request line. Returns its length with the line's end when Beast may have
// it, 0 to wait for more bytes or (with refusal_ set) to refuse the request. Beast reads the line
// only whole, with nothing after it: once a read falls short it waits for the end of the whole
// header block, and may skip over an end that came with that read, so a request line that ends in
// a bare LF or has too short a version would wait for ever.
std::size_t RequestParser::CheckRequestLine(std::string_view rest) {
  const std::size_t allowance = limits_.headerBytes - headerBytes_;
  const std::size_t lf = rest.substr(0, allowance).find('\n');
  if (lf == std::string_view::npos) {
    if (rest.size() >= allowance) refusal_ = 431;
    return 0;
  }
  const std::string_view line = rest.substr(0, lf);
  constexpr std::string_view kVersion = " HTTP/d.d\r";
  const bool versionForm = line.size() >= kVersion.size() &&
                           line.substr(line.size() - kVersion.size(), 6) == kVersion.substr(0, 6) &&
                           IsAsciiDigit(line[line.size() - 4]) && line[line.size() - 3] == '.' &&
                           IsAsciiDigit(line[line.size() - 2]) && line.back() == '\r';
  if (!versionForm) {
    refusal_ = 400;
    return 0;
  }
  return lf + 1;
}

// `rest` starts with a chunk's size line (after the CR LF that ended the chunk before). The line is
// judged whole before Beast reads it: Beast would keep any amount of it in the buffer while it
// waits for the line's end, and it reads a quoted extension on past the line's end (taking the
// chunk's size from the body limit again each time it retries). The last chunk is handed over
// only with its whole trailer section in view, which must fit in what the header left of the
// header limit.
RequestParser::ChunkLine RequestParser::CheckChunkLine(std::string_view rest) {
  std::size_t i = 0;
  if (expectCrlf_) {
    if (rest.size() < 2) return ChunkLine::kIncomplete;
    if (rest[0] != '\r' || rest[1] != '\n') return ChunkLine::kParse;  // Beast refuses it
    i = 2;
  }
  const std::size_t start = i;
  bool quoted = false;
  bool escaped = false;
  for (; i < rest.size() && i - start <= limits_.chunkLineBytes; ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    const bool control = (c < 0x20 && c != '\t') || c == 0x7F;
    if (quoted) {
      if (control) return Refuse(400);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '\r') break;
  }
  if (i - start > limits_.chunkLineBytes) return Refuse(400);
  if (i + 1 >= rest.size()) return ChunkLine::kIncomplete;
  if (rest[i + 1] != '\n') return ChunkLine::kParse;

  // The last chunk: a size of zeros.
  std::size_t digits = start;
  while (digits < i && rest[digits] == '0') ++digits;
  if (digits == start || (digits < i && HexDigitValue(rest[digits]) >= 0)) return ChunkLine::kParse;

  // The trailer section, up to and with the empty line that ends it, counts against what the
  // header block left of the header limit.
  const std::size_t trailers = i + 2;
  const std::size_t allowance = limits_.headerBytes - headerBytes_;
  std::size_t end = std::string_view::npos;
  if (rest.substr(trailers, 2) == "\r\n") {
    end = trailers + 2;
  } else if (const std::size_t eom = rest.find("\r\n\r\n", trailers); eom != std::string_view::npos) {
    end = eom + 4;
  }
  if (end == std::string_view::npos) return rest.size() - trailers >= allowance ? Refuse(431) : ChunkLine::kIncomplete;
  return end - trailers > allowance ? Refuse(431) : ChunkLine::kParse;
}

RequestParser::ChunkLine RequestParser::Refuse(int status) {
  refusal_ = status;
  return ChunkLine::kRefused;
}

int RequestParser::RefusalStatus(const ErrorCode& ec) const {
  if (refusal_ != 0) return refusal_;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

void RequestParser::on_request_impl(bhttp::verb method, std::string_view methodText, std::string_view target,
                                    int version, ErrorCode&) {
  requestLine_ = true;
  request_.method.assign(methodText);
  target_.assign(target);
  request_.body.clear();
  version_ = version == 10 ? 10 : 11;
  head_ = method == bhttp::verb::head;
}

void RequestParser::on_field_impl(bhttp::field name, std::string_view nameText, std::string_view value, ErrorCode& ec) {
  // Header and trailer fields together, as they share the request's list.
  if (fields_ == limits_.fields) {
    refusal_ = 431;
    ec = bhttp::error::header_limit;
    return;
  }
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
