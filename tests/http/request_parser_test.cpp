// The request parser without a socket: every message of the table is fed whole, split into two
// pieces at every byte position, and one byte at a time, and each way must give the same requests
// (or the same refusal) as the table says.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"
#include "request_feed.h"

namespace pellith::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Small enough that the table reaches every limit with a few bytes.
constexpr http::RequestLimits kTableLimits{.headerBytes = 256, .fields = 8, .chunkLineBytes = 32, .bodyBytes = 64};

// `head` (a request line and fields) padded with one more field so that the header block, up to
// and with its empty line, is `size` bytes.
std::string HeaderOfSize(std::string head, std::size_t size) {
  // Eleven bytes are added around the padding. For the 25-byte "GET / HTTP/1.1" head with Host, a
  // size of 256 leaves 256 - 36 = 220 bytes of 'p'. The subtraction is unsigned, so `size` must be
  // at least `fixed`.
  const std::size_t fixed = head.size() + std::string_view("X-Pad: \r\n\r\n").size();
  return head + "X-Pad: " + std::string(size - fixed, 'p') + "\r\n\r\n";
}

// One row of the table. The whole FeedOutcome is compared, so a row also fixes the flags, the
// version and the order of the fields.
struct ParserCase {
  // Also used as the test's name suffix, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::string wire;
  FeedOutcome expected;
};

// Starts from the defaults of ParsedRequest: HTTP/1.1, keep-alive, no pause, no trailers. A case
// that differs changes the result before passing it to Served().
ParsedRequest Req(std::string method, std::string target, Headers headers, std::string body = {}) {
  ParsedRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// A request whose header says a body follows (Put() pauses after the header).
ParsedRequest WithBody(ParsedRequest r) {
  // FeedRequests() sets this flag when Put() returns without an error before the request is done,
  // and the comparison includes it. A body expectation without WithBody() therefore fails even if
  // the bytes of the body match.
  r.pausedAfterHeader = true;
  return r;
}

FeedOutcome Served(std::vector<ParsedRequest> requests) {
  return {.requests = std::move(requests), .refusal = 0, .incomplete = false};
}
// `before` holds the requests completed ahead of the refused one. FeedRequests() returns at the
// refusal, so `incomplete` stays false even though a parser was still open.
FeedOutcome Refused(int status, std::vector<ParsedRequest> before = {}) {
  return {.requests = std::move(before), .refusal = status, .incomplete = false};
}
// No request came out and the parser still wanted bytes when the input ended.
FeedOutcome Incomplete() { return {.requests = {}, .refusal = 0, .incomplete = true}; }

// Leaves the header block open: the caller supplies the empty line after its own fields. Host
// comes first, which is why the expected lists begin with it.
std::string Post(std::string_view fields) { return "POST /e HTTP/1.1\r\nHost: a\r\n" + std::string(fields); }

std::vector<ParserCase> Cases() {
  std::vector<ParserCase> cases;
  auto add = [&](const char* name, std::string wire, FeedOutcome expected) {
    cases.push_back({name, std::move(wire), std::move(expected)});
  };

  // Accepted forms.
  add("plain_get", "GET /tamberlo/metrics?x=1 HTTP/1.1\r\nHost: a\r\nUser-Agent: t/1\r\n\r\n",
      Served({Req("GET", "/tamberlo/metrics?x=1", {{"Host", "a"}, {"User-Agent", "t/1"}})}));
  // The JSON text is exactly 16 bytes, matching the announced length; one byte less would leave
  // the request incomplete.
  add("post_with_length", Post("Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"start_id\":\"x\"}"),
      Served(
          {WithBody(Req("POST", "/e", {{"Host", "a"}, {"Content-Type", "application/json"}, {"Content-Length", "16"}},
                        "{\"start_id\":\"x\"}"))}));
  // Host has to be present but may be empty. The absolute target is expected back whole, since
  // splitting it is not the parser's part.
  add("empty_host_and_absolute_target", "GET http://h/p?q HTTP/1.1\r\nHost:\r\n\r\n",
      Served({Req("GET", "http://h/p?q", {{"Host", ""}})}));
  {
    ParsedRequest head = Req("HEAD", "/", {{"Host", "a"}});
    head.head = true;
    add("head", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", Served({head}));
    // Empty lines before a request line are skipped (RFC 9112, section 2.2), also between requests.
    add("empty_lines_before_the_request_line", "\r\n\r\nHEAD / HTTP/1.1\r\nHost: a\r\n\r\n", Served({head}));
    // The third CR LF pair stays in the buffer after the first request and is skipped by the
    // parser made for the second.
    add("empty_line_between_requests", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n\r\nHEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
        Served({head, head}));
  }
  {
    // The field itself stays in the list; its effect shows in keepAlive.
    ParsedRequest closing = Req("GET", "/", {{"Host", "a"}, {"Connection", "close"}});
    closing.keepAlive = false;
    add("connection_close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Served({closing}));
  }
  {
    // HTTP/1.0 reverses the default: without a Connection field the connection closes. Host may
    // also be left out here, unlike in the HTTP/1.1 case host_missing.
    ParsedRequest old = Req("GET", "/", {});
    old.version = 10;
    old.keepAlive = false;
    add("http10_closes", "GET / HTTP/1.0\r\n\r\n", Served({old}));
    ParsedRequest kept = Req("GET", "/", {{"Connection", "keep-alive"}});
    kept.version = 10;
    add("http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Served({kept}));
  }
  // Blanks and tabs around a value are trimmed, and the line break of a folded value with its
  // indentation becomes one space: "one", CR LF, two spaces, "two" reads as "one two".
  add("whitespace_around_values_and_folded_line",
      "GET / HTTP/1.1\r\nHost: a\r\nX-A: \t one \r\nX-F: one\r\n  two\r\n\r\n",
      Served({Req("GET", "/", {{"Host", "a"}, {"X-A", "one"}, {"X-F", "one two"}})}));
  // Repeated lengths pass when they agree, and both fields are kept. With different values, as in
  // conflicting_content_lengths, the request is refused.
  add("same_content_length_twice", Post("Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"),
      Served({WithBody(Req("POST", "/e", {{"Host", "a"}, {"Content-Length", "3"}, {"Content-Length", "3"}}, "abc"))}));
  // Chunks of 5 and 6 bytes join to the 11 bytes of "hello world". The extension leaves no trace
  // in the result, while the trailer field is appended to the headers and counted in
  // trailerFields.
  add("chunked_with_extensions_and_trailer",
      Post("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;name=value;x=\"q\"\r\n world\r\n0\r\nX-Trailer: "
           "t\r\n\r\n"),
      Served({[] {
        ParsedRequest r = WithBody(
            Req("POST", "/e", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"X-Trailer", "t"}}, "hello world"));
        r.trailerFields = 1;
        return r;
      }()}));
  // Sizes are hex in either case and may have leading zeros: 000A is 10 bytes and b is 11,
  // together the 21 bytes expected. A last chunk written as 00 ends the body too.
  add("chunked_hex_sizes",
      Post("Transfer-Encoding: chunked\r\n\r\n000A\r\n0123456789\r\nb\r\nabcdefghijk\r\n00\r\n\r\n"),
      Served(
          {WithBody(Req("POST", "/e", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, "0123456789abcdefghijk"))}));
  // Put() pauses here although the body turns out empty, because the header announces chunks
  // without saying how many bytes they hold.
  add("chunked_empty_body", Post("Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
      Served({WithBody(Req("POST", "/e", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}))}));
  {
    ParsedRequest expecting =
        WithBody(Req("POST", "/e", {{"Host", "a"}, {"Content-Length", "4"}, {"Expect", "100-continue"}}, "data"));
    // The flag only reports the wish of the client. The feeder sends no interim answer and simply
    // goes on with the body.
    expecting.expectsContinue = true;
    add("expect_continue", Post("Content-Length: 4\r\nExpect: 100-continue\r\n\r\ndata"), Served({expecting}));
  }
  // One Request object is reused by the feeder, so this also checks that X-First and the body
  // "first" do not leak into the second request. The parser must take exactly five body bytes and
  // leave the GET in the buffer.
  add("pipelined_pair",
      Post("Content-Length: 5\r\nX-First: 1\r\n\r\nfirst") + "GET /second HTTP/1.1\r\nHost: b\r\n\r\n",
      Served({WithBody(Req("POST", "/e", {{"Host", "a"}, {"Content-Length", "5"}, {"X-First", "1"}}, "first")),
              Req("GET", "/second", {{"Host", "b"}})}));
  // The parser has to consume the last chunk and the empty line after it; leftover bytes of the
  // framing would be read as the start of the next request.
  add("pipelined_chunked_then_get",
      Post("Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n") + "GET /second HTTP/1.1\r\nHost: b\r\n\r\n",
      Served({WithBody(Req("POST", "/e", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, "abc")),
              Req("GET", "/second", {{"Host", "b"}})}));
  // The limit is inclusive: 64 bytes pass here, and 65 are refused in
  // content_length_over_the_limit.
  add("body_at_the_limit", Post("Content-Length: 64\r\n\r\n" + std::string(64, 'b')),
      Served({WithBody(Req("POST", "/e", {{"Host", "a"}, {"Content-Length", "64"}}, std::string(64, 'b')))}));

  // Refused forms: 400 unless a limit was passed.
  add("only_empty_lines", "\r\n\r\n\r\n", Incomplete());
  // Only CR LF lines are skipped.
  add("bare_lf_before_the_request_line", "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400));
  add("lone_cr_before_the_request_line", "\r\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400));
  add("garbage_request_line", "GARBAGE\r\n\r\n", Refused(400));
  add("method_only", "GET\r\n\r\n", Refused(400));
  add("bad_method_character", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400));
  add("control_character_in_target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400));
  add("space_in_target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", Refused(400));
  add("bad_version", "GET / HTTP/x.1\r\nHost: a\r\n\r\n", Refused(400));
  // A major version of two digits is malformed, so the answer is 400 and not the 505 given to a
  // well-formed later version such as 2.0.
  add("two_digit_version", "GET / HTTP/10.1\r\nHost: a\r\n\r\n", Refused(400));
  add("header_without_colon", "GET / HTTP/1.1\r\nHost: a\r\nBroken header line\r\n\r\n", Refused(400));
  add("space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Refused(400));
  add("empty_field_name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", Refused(400));
  // The length is passed because the literal contains a NUL, at which the string would otherwise
  // end. It is 16 + 9 + 8 + 2 = 35 bytes: request line, Host, the field X and the empty line.
  add("nul_in_value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), Refused(400));
  add("bare_cr_in_value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", Refused(400));
  add("content_length_not_a_number", Post("Content-Length: 12abc\r\n\r\n"), Refused(400));
  add("conflicting_content_lengths", Post("Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"), Refused(400));
  // Tried in both orders, here and in the next case, so that the refusal cannot depend on which
  // field is seen first.
  add("content_length_then_chunked", Post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
      Refused(400));
  add("chunked_then_content_length", Post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"),
      Refused(400));
  add("request_line_without_a_whole_version", "POST /e .1\r\n\r\n", Refused(400));
  // This case and the next two put the bare LF after the request line, after a field and in place
  // of the closing empty line, since each spot ends a different part of the header.
  add("bare_lf_line_endings", "GET / HTTP/1.1\nHost: a\n\n", Refused(400));
  add("bare_lf_after_a_field", "GET / HTTP/1.1\r\nHost: a\n\r\n", Refused(400));
  add("bare_lf_ending_the_header", "GET / HTTP/1.1\r\nHost: a\r\n\n", Refused(400));

  // Framing as RFC 9112 and RFC 9110 tell a server to read it. One Host, and HTTP/1.1 needs it.
  add("host_missing", "GET / HTTP/1.1\r\n\r\n", Refused(400));
  // Equal values do not excuse a second Host, unlike a repeated Content-Length.
  add("host_twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", Refused(400));
  // HTTP/1.0 may omit Host but may not repeat it. The second one is in lower case, so names must
  // be compared without regard to case.
  add("host_twice_in_http10", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", Refused(400));
  // Transfer-Encoding: exactly chunked, or 501; never in HTTP/1.0 nor beside Content-Length (400).
  for (const auto& [name, fields] : std::vector<std::pair<const char*, std::string>>{
           {"coding_gzip", "Transfer-Encoding: gzip\r\n"},
           {"codings_gzip_chunked", "Transfer-Encoding: gzip, chunked\r\n"},
           {"coding_with_a_parameter", "Transfer-Encoding: chunked;q=1\r\n"},
           {"coding_folded_onto_a_second_line", "Transfer-Encoding:\r\n chunked\r\n"},
           {"coding_folded_with_an_empty_line", "Transfer-Encoding: chunked\r\n \r\n"},
           {"coding_identity", "Transfer-Encoding: identity\r\n"},
           {"coding_xchunked", "Transfer-Encoding: xchunked\r\n"},
           {"coding_empty", "Transfer-Encoding: \r\n"},
           {"codings_chunked_twice", "Transfer-Encoding: chunked, chunked\r\n"},
           {"two_fields_chunked_twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
           {"two_fields_gzip_then_chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
       }) {
    // Each entry ends with its own CR LF, so the one added here closes the header. `name` points
    // to a string literal and stays valid after the temporary vector is gone.
    add(name, Post(fields + "\r\n3\r\nabc\r\n0\r\n\r\n"), Refused(501));
  }
  // The coding is matched without regard to case, while the stored value keeps the sender's
  // spelling.
  add("coding_in_capitals", Post("Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
      Served({WithBody(Req("POST", "/e", {{"Host", "a"}, {"Transfer-Encoding", "CHUNKED"}}, "abc"))}));
  add("transfer_encoding_in_http10", "POST /e HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      Refused(400));
  // An unknown coding alone would be 501; beside a Content-Length the conflict decides and the
  // answer is 400, in either order of the fields.
  add("gzip_coding_and_content_length", Post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"), Refused(400));
  add("content_length_then_a_second_coding",
      Post("Content-Length: 3\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
      Refused(400));
  // Versions: a later major one is not spoken (505), a later 1.x minor one is read as 1.1.
  add("http20", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Refused(505));
  // There is no Host here either, yet the answer is 505: the version is judged ahead of the
  // missing field.
  add("http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Refused(505));
  add("http99", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", Refused(505));
  // A version below 1.0 is a bad request, whereas 505 is kept for later major versions.
  add("http09", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", Refused(400));
  // Req() leaves version at 11, so this expects 1.2 to be reported as 1.1. The next case shows
  // that the Host rule then applies as well.
  add("http12", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", Served({Req("GET", "/", {{"Host", "a"}})}));
  add("http19_without_host", "GET / HTTP/1.9\r\n\r\n", Refused(400));
  // Expect: 100-continue is the one expectation met.
  add("expect_something_else", Post("Expect: 200-ok\r\nContent-Length: 1\r\n\r\nx"), Refused(417));
  // The whole value has to match; a list that contains 100-continue beside something else is not
  // met.
  add("expect_continue_and_more", Post("Expect: 100-continue, x-more\r\nContent-Length: 1\r\n\r\nx"), Refused(417));
  // The check does not depend on a body being announced.
  add("expect_on_a_get", "GET / HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n", Refused(417));
  {
    // The value is compared without regard to case and kept as sent.
    ParsedRequest r =
        WithBody(Req("POST", "/e", {{"Host", "a"}, {"Expect", "100-Continue"}, {"Content-Length", "1"}}, "x"));
    r.expectsContinue = true;
    add("expect_continue_in_capitals", Post("Expect: 100-Continue\r\nContent-Length: 1\r\n\r\nx"), Served({r}));
    // An empty Expect asks for nothing: the request is served and expectsContinue stays false.
    add("expect_empty", "GET / HTTP/1.1\r\nHost: a\r\nExpect:\r\n\r\n",
        Served({Req("GET", "/", {{"Host", "a"}, {"Expect", ""}})}));
  }
  // Chunk lines: hex digits, then an extension or CR LF.
  const std::string chunked = Post("Transfer-Encoding: chunked\r\n\r\n");
  add("chunk_size_0x", chunked + "0x\r\n\r\n", Refused(400));
  add("chunk_size_0x5", chunked + "0x5\r\nhello\r\n0\r\n\r\n", Refused(400));
  // The bytes stop right after the 'x', and the refusal must come at once. Waiting for the rest of
  // the line would give Incomplete() instead.
  add("chunk_size_0x_waiting", chunked + "0x", Refused(400));
  add("chunk_size_then_junk", chunked + "5z\r\nhello\r\n0\r\n\r\n", Refused(400));
  add("chunk_line_ended_by_bare_lf", chunked + "5\nhello\r\n0\r\n\r\n", Refused(400));
  add("chunk_lines_all_bare_lf", chunked + "5\nhello\n0\n\n", Refused(400));
  // The five data bytes are right, but CR LF must follow them before the next size line.
  add("chunk_data_ended_by_bare_lf", chunked + "5\r\nhello\n0\r\n\r\n", Refused(400));
  add("last_chunk_ended_by_bare_lf", chunked + "0\n\r\n", Refused(400));
  // The trailer section follows the line-ending rules of the header: this case breaks the end of a
  // field, the next one the closing empty line.
  add("trailer_ended_by_bare_lf", chunked + "0\r\nX-T: t\n\r\n", Refused(400));
  add("trailers_ended_by_bare_lf", chunked + "0\r\nX-T: t\r\n\n", Refused(400));
  add("bare_cr_ending_a_chunk_line", chunked + "5\rhello\r\n0\r\n\r\n", Refused(400));
  add("chunk_size_not_hex", Post("Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"), Refused(400));
  // The size has more than sixteen hex digits and does not fit in 64 bits. That counts as a
  // malformed size, 400, and not as a body over the limit, 413.
  add("chunk_size_overflow", Post("Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF1\r\nabc\r\n0\r\n\r\n"),
      Refused(400));
  // After the five bytes of "hello" comes a comma where CR LF is due, so the surplus is not taken
  // as body.
  add("chunk_longer_than_announced", Post("Transfer-Encoding: chunked\r\n\r\n5\r\nhello, world\r\n0\r\n\r\n"),
      Refused(400));
  add("bad_chunk_extension", Post("Transfer-Encoding: chunked\r\n\r\n5;=x\r\nhello\r\n0\r\n\r\n"), Refused(400));
  // The request served before the bad one stays in the outcome, since a refusal ends the
  // connection without undoing earlier work.
  add("good_then_bad", "GET / HTTP/1.1\r\nHost: a\r\n\r\nNOT HTTP AT ALL\r\n\r\n",
      Refused(400, {Req("GET", "/", {{"Host", "a"}})}));
  add("content_length_over_the_limit", Post("Content-Length: 65\r\n\r\n" + std::string(65, 'b')), Refused(413));
  // Hex 20 and 21 are 32 and 33 bytes. Each chunk fits the limit of 64 alone, but the sum of 65
  // does not, so the total has to be kept across chunks.
  add("chunks_over_the_limit",
      Post("Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'b') + "\r\n21\r\n" + std::string(33, 'b') +
           "\r\n0\r\n\r\n"),
      Refused(413));

  // Limits on the framing: the header block with the trailer section, the number of fields, a
  // chunk's size line.
  {
    const std::string atLimit = HeaderOfSize("GET / HTTP/1.1\r\nHost: a\r\n", kTableLimits.headerBytes);
    // The padding starts at byte 32, after 25 bytes of head and the 7 of "X-Pad: ". Taking off
    // these 32 and the final CR LF CR LF gives 256 - 36 = 220 bytes.
    add("header_block_at_the_limit", atLimit,
        Served({Req("GET", "/", {{"Host", "a"}, {"X-Pad", atLimit.substr(32, atLimit.size() - 36)}})}));
    add("header_block_over_the_limit", HeaderOfSize("GET / HTTP/1.1\r\nHost: a\r\n", kTableLimits.headerBytes + 1),
        Refused(431));
    // Two faults: the first one in the bytes is answered, however they arrive.
    add("bad_request_line_of_a_header_over_the_limit",
        HeaderOfSize("POST /a / HTTP/1.1\r\nHost: a\r\n", kTableLimits.headerBytes + 1), Refused(400));
    add("bare_lf_in_a_header_over_the_limit", HeaderOfSize("GET / HTTP/1.1\r\nHost: a\n", kTableLimits.headerBytes + 1),
        Refused(400));
    // Skipped empty lines count against the header limit.
    {
      // Filled to 256 bytes, the header limit of the table, which leaves no room for the request
      // line that follows. Change it together with kTableLimits.headerBytes.
      std::string lines;
      while (lines.size() < 256) lines += "\r\n";
      add("empty_lines_over_the_limit", lines + "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(431));
    }
    // The target alone fills the limit, so the block is refused before the version is reached. A
    // long request line gets the same 431 as long fields.
    add("request_line_over_the_limit", "GET /" + std::string(kTableLimits.headerBytes, 't') + " HTTP/1.1\r\n\r\n",
        Refused(431));
  }
  {
    // Host and F1 to F7 make the eight fields allowed; F8 in the second case is the ninth. Empty
    // values keep the block far below the byte limit, so the count alone decides.
    std::string eight = "GET / HTTP/1.1\r\nHost: a\r\n";
    Headers fields = {{"Host", "a"}};
    for (int i = 1; i < 8; ++i) {
      eight += "F" + std::to_string(i) + ":\r\n";
      fields.emplace_back("F" + std::to_string(i), "");
    }
    add("fields_at_the_limit", eight + "\r\n", Served({Req("GET", "/", fields)}));
    add("fields_over_the_limit", eight + "F8:\r\n\r\n", Refused(431));
    // The header brings six fields: Host, Transfer-Encoding and F1 to F4. T1 and T2 reach eight
    // and T3 is one too many, although neither section breaks the limit by itself.
    add("trailer_fields_count_with_the_header",
        Post("Transfer-Encoding: chunked\r\nF1:\r\nF2:\r\nF3:\r\nF4:\r\n\r\n1\r\nx\r\n0\r\nT1:\r\nT2:\r\nT3:\r\n\r\n"),
        Refused(431));
  }
  {
    // 151 bytes of header block, so 105 are left for the trailer section.
    const std::string head = HeaderOfSize("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n", 151);
    // Cuts out the padding: 7 skips "X-Pad: ", and 11 is those 7 bytes plus the final CR LF CR LF.
    // What remains is 151 - 66 = 85 bytes.
    const std::string pad = head.substr(head.find("X-Pad: ") + 7, head.size() - head.find("X-Pad: ") - 11);
    ParsedRequest served = WithBody(
        Req("POST", "/e",
            {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"X-Pad", pad}, {"X-T", std::string(96, 't')}}, "x"));
    served.trailerFields = 1;
    // The trailer section is 5 bytes of "X-T: ", 96 of value, 2 for its line end and 2 for the
    // empty line: 105, and 151 + 105 = 256. The chunk lines and data are not part of this sum.
    add("trailers_filling_the_header_limit", head + "1\r\nx\r\n0\r\nX-T: " + std::string(96, 't') + "\r\n\r\n",
        Served({served}));
    add("trailers_over_the_header_limit", head + "1\r\nx\r\n0\r\nX-T: " + std::string(97, 't') + "\r\n\r\n",
        Refused(431));
    // No line end arrives, yet 200 bytes already exceed the 105 left. The parser must refuse
    // without waiting for the field to finish, or a client could make the buffer grow on and on.
    add("endless_trailers", head + "1\r\nx\r\n0\r\n" + std::string(200, 't'), Refused(431));
  }
  // The two bytes "1;" and 30 more make 32, the limit; the CR LF is not counted. One more byte in
  // the next case is refused, with 400 and not the 431 of the header limit.
  add("chunk_line_at_the_limit",
      Post("Transfer-Encoding: chunked\r\n\r\n1;" + std::string(30, 'e') + "\r\nx\r\n0\r\n\r\n"),
      Served({WithBody(Req("POST", "/e", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, "x"))}));
  add("chunk_line_over_the_limit",
      Post("Transfer-Encoding: chunked\r\n\r\n1;" + std::string(31, 'e') + "\r\nx\r\n0\r\n\r\n"), Refused(400));
  // The zero-size line obeys the same limit. The chunk already read does not produce a request,
  // because nothing is reported until the message is complete.
  add("last_chunk_line_over_the_limit",
      Post("Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0;" + std::string(31, 'e') + "\r\n\r\n"), Refused(400));
  // The line has no end, so it must be refused on its length alone and not reported as incomplete.
  add("endless_chunk_extension", Post("Transfer-Encoding: chunked\r\n\r\n1;" + std::string(100, 'e')), Refused(400));
  // A quoted string may not run across a line end, so the quote closed in the next line does not
  // help.
  add("quoted_extension_past_the_line",
      Post("Transfer-Encoding: chunked\r\n\r\n5;x=\"ab\r\nhello\"\r\nhello\r\n0\r\n\r\n"), Refused(400));

  // Cut short: nothing comes out, and nothing is refused yet.
  add("cut_in_the_header", "GET / HTTP/1.1\r\nHost: a\r\n", Incomplete());
  // Three of the ten announced bytes are there. The pause after the header does not count as a
  // finished request.
  add("cut_in_the_body", Post("Content-Length: 10\r\n\r\nabc"), Incomplete());
  // The chunk is whole, but without a zero-size chunk the body has no end.
  add("cut_before_the_last_chunk", Post("Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"), Incomplete());
  return cases;
}

// GoogleTest calls this to print the parameter of a test; the escapes keep control bytes of the
// message readable.
void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name << ": " << Escaped(c.wire); }

class RequestParserTable : public ::testing::TestWithParam<ParserCase> {};

TEST_P(RequestParserTable, WholeMessage) {
  const ParserCase& c = GetParam();
  const FeedOutcome got = FeedRequests(c.wire, kTableLimits);
  EXPECT_EQ(got, c.expected) << "got:  " << Describe(got) << "\nwant: " << Describe(c.expected);
}

TEST_P(RequestParserTable, SplitInTwoAtEveryByte) {
  const ParserCase& c = GetParam();
  const std::string_view wire = c.wire;
  // Both ends are included, so one piece is empty at the first and last position. An empty second
  // piece calls Put() again on an unfinished message with no new bytes, which must change nothing.
  for (std::size_t at = 0; at <= wire.size(); ++at) {
    const FeedOutcome got = FeedRequests({wire.substr(0, at), wire.substr(at)}, kTableLimits);
    // Stops at the first bad position, since one fault would often repeat at many later ones.
    ASSERT_EQ(got, c.expected) << "split at " << at << " [" << Escaped(wire.substr(0, at)) << "|"
                               << Escaped(wire.substr(at)) << "]\ngot:  " << Describe(got)
                               << "\nwant: " << Describe(c.expected);
  }
}

TEST_P(RequestParserTable, OneByteAtATime) {
  const ParserCase& c = GetParam();
  std::vector<std::string_view> bytes;
  // The views point into the parameter's own string, which outlives the call below.
  for (std::size_t i = 0; i < c.wire.size(); ++i) bytes.push_back(std::string_view(c.wire).substr(i, 1));
  const FeedOutcome got = FeedRequests(bytes, kTableLimits);
  EXPECT_EQ(got, c.expected) << "got:  " << Describe(got) << "\nwant: " << Describe(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Messages, RequestParserTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The limits the server runs with, on messages too large to split at every byte: each is fed whole,
// in 64 KiB reads (as a socket delivers it) and in 1000-byte reads.
struct LimitCase {
  const char* name;
  std::string wire;
  int refusal;  // 0: served
};

std::vector<LimitCase> DefaultLimitCases() {
  // Default limits. The sizes below are computed from them, so the cases stay on the edge if a
  // default changes, although some case names state a number.
  const http::RequestLimits limits;
  std::vector<LimitCase> cases;
  const std::string getLine = "GET / HTTP/1.1\r\nHost: a\r\n";
  cases.push_back({"header_block_at_the_limit", HeaderOfSize(getLine, limits.headerBytes), 0});
  cases.push_back({"header_block_over_the_limit", HeaderOfSize(getLine, limits.headerBytes + 1), 431});
  std::string fields = getLine;
  // Starts at 1 because Host in getLine is already the first field.
  for (std::size_t i = 1; i < limits.fields; ++i) fields += "a:\r\n";
  cases.push_back({"a_thousand_fields", fields + "\r\n", 0});
  cases.push_back({"a_thousand_and_one_fields", fields + "a:\r\n\r\n", 431});
  const std::string chunked = Post("Transfer-Encoding: chunked\r\n\r\n");
  // With the two bytes of "1;" the line is exactly chunkLineBytes long; the over-limit case adds
  // one 'e'.
  const std::string longExtension = "1;" + std::string(limits.chunkLineBytes - 2, 'e');
  cases.push_back({"chunk_line_of_4_kib", chunked + longExtension + "\r\nx\r\n0\r\n\r\n", 0});
  cases.push_back({"chunk_line_over_4_kib", chunked + longExtension + "e\r\nx\r\n0\r\n\r\n", 400});
  // One MiB of extension with no line end; a parser that waited for the end would leave this
  // incomplete.
  cases.push_back({"chunk_extension_streamed_on", chunked + "1;" + std::string(1u << 20, 'e'), 400});
  // Half of the header limit in the header, the other half in trailer fields.
  const std::string halfHead = HeaderOfSize(chunked.substr(0, chunked.size() - 2), limits.headerBytes / 2);
  // Under the field limit too: lines of 1005 bytes, then one to fill the rest but for the empty line.
  const std::size_t room = limits.headerBytes / 2 - 2;
  // A full line is 3 + 1000 + 2 = 1005 bytes. The loop stops while at least one such line still
  // fits, so the last line has enough room for its name and line end and fills the section
  // exactly.
  std::string trailers;
  while (trailers.size() + 2 * 1005 <= room) trailers += "t: " + std::string(1000, 'v') + "\r\n";
  trailers += "t: " + std::string(room - trailers.size() - 5, 'v') + "\r\n";
  cases.push_back({"trailers_within_the_header_limit", halfHead + "1\r\nx\r\n0\r\n" + trailers + "\r\n", 0});
  // Larger than the whole header limit, so it is over whatever the header itself has used.
  std::string many;
  while (many.size() <= limits.headerBytes) many += "a: " + std::string(1000, 'v') + "\r\n";
  cases.push_back({"trailers_over_the_header_limit", halfHead + "1\r\nx\r\n0\r\n" + many + "\r\n", 431});
  // The trailer alone has exactly limits.fields fields; the Host and Transfer-Encoding of the
  // header push the total two over.
  cases.push_back({"trailer_fields_over_the_field_limit",
                   chunked + "1\r\nx\r\n0\r\n" + fields.substr(getLine.size()) + "a:\r\n\r\n", 431});
  return cases;
}

class RequestParserDefaultLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RequestParserDefaultLimits, SameOutcomeInAnyReads) {
  const LimitCase& c = GetParam();
  const http::RequestLimits limits;
  // The first size gives one piece with the whole message. The other two put the read boundaries
  // at different places in the long lines.
  for (const std::size_t read : {c.wire.size(), std::size_t{64} << 10, std::size_t{1000}}) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < c.wire.size(); at += read)
      pieces.push_back(std::string_view(c.wire).substr(at, read));
    const FeedOutcome got = FeedRequests(pieces, limits);
    // Only the status and the number of requests are compared, which keeps failures on these large
    // messages short.
    EXPECT_EQ(got.refusal, c.refusal) << "reads of " << read;
    EXPECT_FALSE(got.incomplete) << "reads of " << read;
    EXPECT_EQ(got.requests.size(), c.refusal == 0 ? 1u : 0u) << "reads of " << read;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, RequestParserDefaultLimits, ::testing::ValuesIn(DefaultLimitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Prints the name alone, since a message here can be over a MiB long.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

}  // namespace
}  // namespace pellith::test
