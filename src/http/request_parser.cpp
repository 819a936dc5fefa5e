#include "http/request_parser.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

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
  // Beast's parser, not eager, takes one step per call: the header, or one piece of the body. The
  // request line, the header lines and each chunk line are looked at here before Beast sees them.
  while (!is_done()) {
    const std::string_view rest = input.substr(used);
    const bool inHeader = !is_header_done();
    if (inHeader && !requestLine_) {
      const std::size_t skipped = EmptyLinesAhead(rest);
      if (skipped != 0) {
        // They count against the header limit, so an endless run of them is refused too.
        if (skipped > limits_.headerBytes - headerBytes_) {
          refusal_ = 431;
          ec = bhttp::error::bad_value;
          break;
        }
        used += skipped;
        headerBytes_ += skipped;
        continue;
      }
    }
    Step step{rest};
    if (inHeader) {
      step = HeaderStep(rest);
    } else if (atChunkLine_) {
      step = ChunkStep(rest);
    }
    if (refusal_ != 0) {
      ec = bhttp::error::bad_value;
      break;
    }
    if (step.bytes.empty()) {
      ec = bhttp::error::need_more;
      break;
    }
    stepBegin_ = step.bytes.data();
    stepEnd_ = step.bytes.data() + step.bytes.size();
    const std::size_t n = put(boost::asio::const_buffer(step.bytes.data(), step.bytes.size()), ec);
    used += n;
    if (inHeader) headerBytes_ += n;
    if (step.refusalAfter != 0 && (!ec || ec == bhttp::error::need_more)) {
      refusal_ = step.refusalAfter;
      ec = bhttp::error::bad_value;
      break;
    }
    // Only the request line was offered: Beast took it and wants the fields.
    if (ec == bhttp::error::need_more && inHeader && requestLine_ && n == step.bytes.size() &&
        step.bytes.size() < rest.size()) {
      ec = {};
    }
    if (ec) break;
    if (!headerWasDone && is_header_done()) break;
    if (n == 0) {
      ec = bhttp::error::need_more;
      break;
    }
  }
  return used;
}

RequestParser::Step RequestParser::HeaderStep(std::string_view rest) {
  const std::size_t allowance = limits_.headerBytes - headerBytes_;
  // Beast holds its limit against the bytes it has not parsed yet; what it parsed counts too.
  header_limit(static_cast<std::uint32_t>(allowance));
  std::size_t fields = 0;  // where the header fields start in `rest`
  if (!requestLine_) {
    fields = CheckRequestLine(rest);
    if (fields == 0) return {};
    if (versionMajor_ == '1' && versionMinor_ > '1') {
      // A later HTTP/1 minor version is read as 1.1, the highest this server speaks; Beast knows
      // only 1.0 and 1.1. The fields follow on the next step.
      patchedLine_.assign(rest.substr(0, fields));
      patchedLine_[fields - 3] = '1';
      return {patchedLine_};
    }
  }
  // Beast has the fields only with the end of the block in view, in one call, so that what it
  // finds does not depend on how the bytes arrived. (Until then it may have the request line.)
  if (!headerEnd_) {
    const std::size_t bad = ScanHeaderLines(rest, fields);
    if (bad != std::string_view::npos) {
      // A line ended by a bare LF: Beast has the lines before it, so that a fault there is the one
      // answered.
      refusalWhy_ = "a header line not ended by CR LF";
      if (bad == 0) refusal_ = 400;
      return {rest.substr(0, bad), 400};
    }
    if (!headerEnd_) {
      if (rest.size() < allowance) return {rest.substr(0, fields)};
      // Over the limit; a fault of the request line, when it has not been parsed, comes first.
      if (fields == 0) refusal_ = 431;
      return {rest.substr(0, fields), 431};
    }
  }
  return {rest};
}

// The empty lines (CR LF) at the start of `rest`, which a server ignores before a request line
// (RFC 9112, section 2.2): a client may end its previous request's body with an extra CR LF.
std::size_t RequestParser::EmptyLinesAhead(std::string_view rest) {
  std::size_t n = 0;
  while (rest.size() - n >= 2 && rest[n] == '\r' && rest[n + 1] == '\n') n += 2;
  return n;
}

RequestParser::Step RequestParser::ChunkStep(std::string_view rest) {
  return CheckChunkLine(rest) == ChunkLine::kParse ? Step{rest} : Step{};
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
  // ... SP "HTTP/" DIGIT "." DIGIT CR
  const std::string_view line = rest.substr(0, lf);
  const std::size_t n = line.size();
  if (n < 10 || line.substr(n - 10, 6) != " HTTP/" || !IsAsciiDigit(line[n - 4]) || line[n - 3] != '.' ||
      !IsAsciiDigit(line[n - 2]) || line[n - 1] != '\r') {
    refusal_ = 400;
    refusalWhy_ = "malformed request line";
    return 0;
  }
  versionMajor_ = line[n - 4];
  versionMinor_ = line[n - 2];
  return lf + 1;
}

// `rest` holds header lines from `from` on (after the request line, parsed or not). Looks for the
// empty line that ends the block (setting headerEnd_) and checks on the way that every line ends in
// CR LF: Beast waiting for the end of the block would wait for ever on lines that a client ended
// with a bare LF. Returns where the first line ended by a bare LF starts, npos when there is none.
// Scans each byte once, within the header limit.
std::size_t RequestParser::ScanHeaderLines(std::string_view rest, std::size_t from) {
  const std::string_view view = rest.substr(0, limits_.headerBytes - headerBytes_);
  std::size_t i = std::max(from, scannedTo_ > headerBytes_ ? scannedTo_ - headerBytes_ : 0);
  for (;;) {
    // The byte before `view`, when there is one, ends a line parsed already.
    const std::size_t lf = view.find('\n', i);
    if (lf == std::string_view::npos) {
      scannedTo_ = headerBytes_ + view.size();
      return std::string_view::npos;
    }
    if (lf == 0 || view[lf - 1] != '\r') {
      const std::size_t previous = lf == 0 ? std::string_view::npos : view.rfind('\n', lf - 1);
      return previous == std::string_view::npos ? 0 : previous + 1;
    }
    if (lf == 1 || view[lf - 2] == '\n') {
      headerEnd_ = true;
      return std::string_view::npos;
    }
    i = lf + 1;
  }
}

// `rest` starts with a chunk's size line (after the CR LF that ended the chunk before). The line is
// judged here as its bytes come: Beast would keep any amount of it in the buffer while it waits for
// the line's end, wait for ever on a line ended by a bare LF, take "0x5" for the last chunk, and
// read a quoted extension on past the line's end (taking the chunk's size from the body limit
// again each time it retries). The last chunk is handed over only with its whole trailer section
// in view, which must fit in what the header block left of the header limit.
RequestParser::ChunkLine RequestParser::CheckChunkLine(std::string_view rest) {
  std::size_t i = 0;
  if (expectCrlf_) {
    if (rest.size() < 2) return ChunkLine::kIncomplete;
    if (rest[0] != '\r' || rest[1] != '\n') return Refused(400, "chunk data longer than its size");
    i = 2;
  }
  const std::size_t start = i;
  const auto tooLong = [&] { return i - start > limits_.chunkLineBytes; };

  // chunk-size: 1*HEXDIG, then an extension, BWS or the line's end.
  bool zero = true;
  for (; i < rest.size() && !tooLong() && HexDigitValue(rest[i]) >= 0; ++i) zero = zero && rest[i] == '0';
  if (tooLong()) return Refused(400, "chunk line too long");
  if (i == rest.size()) return ChunkLine::kIncomplete;
  if (i == start || (rest[i] != ';' && rest[i] != ' ' && rest[i] != '\t' && rest[i] != '\r')) {
    return Refused(400, "malformed chunk size");
  }

  bool quoted = false;
  bool escaped = false;
  for (; i < rest.size() && !tooLong(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (quoted) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return Refused(400, "malformed chunk extension");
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
    if (c == '\n') return Refused(400, "a chunk line not ended by CR LF");
    if (c == '\r') break;
  }
  if (tooLong()) return Refused(400, "chunk line too long");
  if (i + 1 >= rest.size()) return ChunkLine::kIncomplete;
  if (rest[i + 1] != '\n') return Refused(400, "a chunk line not ended by CR LF");
  if (!zero) return ChunkLine::kParse;

  // The last chunk. Its trailer section, up to and with the empty line that ends it, counts against
  // what the header block left of the header limit, and its lines end in CR LF too.
  const std::size_t trailers = i + 2;
  const std::size_t allowance = limits_.headerBytes - headerBytes_;
  for (std::size_t line = trailers;;) {
    const std::size_t lf = rest.find('\n', line);
    if (lf == std::string_view::npos) {
      return rest.size() - trailers >= allowance ? Refused(431) : ChunkLine::kIncomplete;
    }
    if (lf + 1 - trailers > allowance) return Refused(431);
    if (lf == trailers || rest[lf - 1] != '\r') return Refused(400, "a trailer line not ended by CR LF");
    if (lf == line + 1) return ChunkLine::kParse;  // the empty line
    line = lf + 1;
  }
}

RequestParser::ChunkLine RequestParser::Refused(int status, const char* why) {
  refusal_ = status;
  if (why != nullptr) refusalWhy_ = why;
  return ChunkLine::kRefused;
}

void RequestParser::Refuse(int status, ErrorCode& ec, const char* why) {
  refusal_ = status;
  if (why != nullptr) refusalWhy_ = why;
  ec = bhttp::error::bad_value;
}

std::string RequestParser::RefusalReason(const ErrorCode& ec) const {
  const int status = RefusalStatus(ec);
  if (status == 413) return fmt::format("request body larger than {} bytes", limits_.bodyBytes);
  if (status == 431) return "request header fields too large";
  if (refusal_ != 0) return std::string(refusalWhy_.empty() ? std::string_view("malformed request") : refusalWhy_);
  return "malformed request: " + ec.message();
}

int RequestParser::RefusalStatus(const ErrorCode& ec) const {
  if (refusal_ != 0) return refusal_;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  // Beast refuses any version but 1.0 and 1.1; a later major version is one this server does not
  // speak.
  if (ec == bhttp::error::bad_version && versionMajor_ >= '2') return 505;
  // Beast refuses a second Transfer-Encoding after chunked (before this class sees the field), and
  // one after Content-Length.
  if (ec == bhttp::error::bad_transfer_encoding && !inTrailers_ && !contentLength_ && version_ == 11) return 501;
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
  if (fields_ == limits_.fields) return Refuse(431, ec);
  if (fields_ == request_.headers.size()) request_.headers.emplace_back();
  Header& header = request_.headers[fields_++];
  header.name.assign(nameText);
  header.value.assign(value);
  if (inTrailers_) {
    ++trailerFields_;
    return;
  }
  switch (name) {
    case bhttp::field::host:
      ++hosts_;
      break;
    case bhttp::field::content_length:
      contentLength_ = true;
      break;
    case bhttp::field::transfer_encoding:
      ++transferEncodings_;
      if (!EqualsIgnoreCase(value, "chunked") || FoldedAfter(nameText)) codingsNotChunked_ = true;
      break;
    case bhttp::field::expect:
      NoteExpectations(value);
      break;
    default:
      break;
  }
}

// Whether the field whose name is `nameText` (in the bytes Beast is reading) went on over more than
// one line. Beast joins such lines, so the value alone does not tell.
bool RequestParser::FoldedAfter(std::string_view nameText) const {
  const char* const p = nameText.data() + nameText.size();
  if (p < stepBegin_ || p >= stepEnd_) return false;
  const char* const cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stepEnd_ - p)));
  return cr != nullptr && stepEnd_ - cr > 2 && (cr[2] == ' ' || cr[2] == '\t');
}

// Expect is a list: "100-continue" is the one expectation this server meets.
void RequestParser::NoteExpectations(std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view member = value.substr(0, comma);
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    if (EqualsIgnoreCase(member, "100-continue")) {
      expectsContinue_ = true;
    } else if (!member.empty()) {
      expectationFailed_ = true;
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  request_.headers.resize(fields_);
  // One Host, and in HTTP/1.1 exactly one.
  if (hosts_ > 1 || (version_ == 11 && hosts_ == 0)) return Refuse(400, ec, "Host header missing or repeated");
  if (transferEncodings_ != 0) {
    // HTTP/1.0 has no transfer codings, and a length cannot come with them.
    if (version_ == 10 || contentLength_) {
      return Refuse(400, ec, "Transfer-Encoding in HTTP/1.0 or with Content-Length");
    }
    // chunked is the one coding this server can undo; with any other the body's length is unknown.
    if (transferEncodings_ > 1 || codingsNotChunked_) return Refuse(501, ec);
  }
  if (expectationFailed_) return Refuse(417, ec);
  atChunkLine_ = chunked();
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, ErrorCode&) {
  // The parser has already held the length against the body limit. The reservation is capped so
  // that a client announcing a large body it never sends cannot pin that much memory.
  if (contentLength) {
    request_.body.reserve(static_cast<std::size_t>(std::min(*contentLength, kMaxUpfrontBodyReserve)));
  }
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
