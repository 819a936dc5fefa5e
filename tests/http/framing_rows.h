#pragma once

// The framing table: one row per way of framing a request, each with the answer HTTP/1.1 tells a
// server to give, checked the same way over plain TCP and over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_head.h"
#include "http/router.h"
#include "support/http_client.h"

namespace pellith::test {

struct FramingRow {
  const char* name;
  std::string request;
  int status;          // of the answer
  std::string body{};  // for a 200: the body the handler saw
};

inline std::string Post(std::string_view fields) { return "POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(fields); }

inline std::string Chunked(std::string_view fields, std::string_view chunks) {
  return Post("Transfer-Encoding: chunked\r\n" + std::string(fields) + "\r\n") + std::string(chunks);
}

inline std::vector<FramingRow> FramingRows() {
  std::vector<FramingRow> rows;
  // Served as they are.
  rows.push_back({"content_length", Post("Content-Length: 5\r\n\r\nhello"), 200, "hello"});
  rows.push_back({"chunked", Chunked("", "5\r\nhello\r\n6;a=b\r\n world\r\n0\r\nX-T: t\r\n\r\n"), 200, "hello world"});

  // Framing metadata has limits: a chunk's size line, the trailer section (with the header block),
  // the number of fields.
  const std::string extension(4094, 'e');
  rows.push_back({"chunk_line_of_4_kib", Chunked("", "1;" + extension + "\r\nx\r\n0\r\n\r\n"), 200, "x"});
  rows.push_back({"chunk_line_over_4_kib", Chunked("", "1;" + extension + "e\r\nx\r\n0\r\n\r\n"), 400});
  rows.push_back({"chunk_extension_streamed_on", Chunked("", "1;" + std::string(64u << 10, 'e')), 400});
  std::string trailers;
  while (trailers.size() <= (1u << 20)) trailers += "a: " + std::string(1020, 'v') + "\r\n";
  rows.push_back({"trailers_over_the_header_limit", Chunked("", "1\r\nx\r\n0\r\n" + trailers + "\r\n"), 431});
  std::string fields;
  for (int i = 0; i < 998; ++i) fields += "a:\r\n";  // with Host and Content-Length: 1000
  rows.push_back({"a_thousand_fields", Post(fields + "Content-Length: 1\r\n\r\nx"), 200, "x"});
  rows.push_back({"a_thousand_and_one_fields", Post(fields + "a:\r\nContent-Length: 1\r\n\r\nx"), 431});

  // One Host, and HTTP/1.1 needs it.
  rows.push_back({"http11_without_host", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 400});
  rows.push_back({"two_hosts", Post("Host: u\r\nContent-Length: 1\r\n\r\nx"), 400});
  rows.push_back(
      {"http10_without_host", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", 200, "x"});
  // Transfer-Encoding: exactly chunked (a coding name, so in any case), or 501. Each carries a
  // second request where its body would be, which must not be served.
  const std::string smuggled = "0\r\n\r\nPOST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx";
  rows.push_back({"coding_gzip_chunked", Post("Transfer-Encoding: gzip, chunked\r\n\r\n") + smuggled, 501});
  rows.push_back({"coding_with_a_parameter", Post("Transfer-Encoding: chunked;q=1\r\n\r\n") + smuggled, 501});
  rows.push_back({"coding_folded", Post("Transfer-Encoding:\r\n chunked\r\n\r\n") + smuggled, 501});
  rows.push_back({"coding_identity", Post("Transfer-Encoding: identity\r\n\r\n") + smuggled, 501});
  rows.push_back({"coding_xchunked", Post("Transfer-Encoding: xchunked\r\n\r\n") + smuggled, 501});
  rows.push_back({"codings_chunked_chunked", Post("Transfer-Encoding: chunked, chunked\r\n\r\n") + smuggled, 501});
  rows.push_back(
      {"coding_in_two_fields", Post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n") + smuggled, 501});
  rows.push_back({"coding_in_capitals", Post("Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), 200, "abc"});
  rows.push_back({"transfer_encoding_in_http10",
                  "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400});
  // Versions: a later major one is not spoken, a later 1.x minor one is read as 1.1.
  rows.push_back({"http20", "GET /echo HTTP/2.0\r\nHost: t\r\n\r\n", 505});
  rows.push_back({"http99", "GET /echo HTTP/9.9\r\nHost: t\r\n\r\n", 505});
  rows.push_back({"http12", "POST /echo HTTP/1.2\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", 200, "x"});
  // Expect: 100-continue is the one expectation met.
  rows.push_back({"expect_other_than_continue", Post("Expect: 200-ok\r\nContent-Length: 1\r\n\r\nx"), 417});
  // Chunk lines: hex digits, then an extension or CR LF.
  rows.push_back({"chunk_size_0x", Chunked("", "0x\r\n\r\n"), 400});
  rows.push_back({"chunk_size_0x_and_nothing_more", Chunked("", "0x"), 400});
  rows.push_back({"chunk_line_ended_by_bare_lf", Chunked("", "5\nhello\n0\n\n"), 400});

  // As before: strict CR LF, no Content-Length beside Transfer-Encoding, no empty field name, no
  // NUL or bare CR, and %2F in a path decoded before routing.
  rows.push_back({"header_ended_by_bare_lf", "POST /echo HTTP/1.1\nHost: t\nContent-Length: 1\n\nx", 400});
  rows.push_back(
      {"content_length_and_chunked", Post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n") + smuggled, 400});
  rows.push_back({"empty_field_name", Post(": x\r\nContent-Length: 1\r\n\r\nx"), 400});
  rows.push_back({"nul_in_a_value", Post(std::string("X: a\0b\r\nContent-Length: 1\r\n\r\nx", 29)), 400});
  rows.push_back({"bare_cr_in_a_value", Post("X: a\rb\r\nContent-Length: 1\r\n\r\nx"), 400});
  rows.push_back(
      {"encoded_slash_in_the_path", "POST /x%2Fecho HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", 200, "x"});
  return rows;
}

// /echo and /x/echo answer the request's body; `calls` counts the calls.
inline http::Router EchoRoutes(std::atomic<int>& calls) {
  http::Router router;
  auto echo = [&calls](const http::Request& r) {
    ++calls;
    return http::Response{.status = 200, .headers = {}, .body = r.body};
  };
  router.Handle("/echo", echo);
  router.Handle("/x/echo", echo);
  return router;
}

// How `row` must be answered on `client`, a fresh connection to a server whose /echo and /x/echo
// routes answer their body and count their calls in `calls`.
inline void ExpectAnsweredAsHttp11Says(const FramingRow& row, HttpClient& client, const std::atomic<int>& calls) {
  // A large refused request may be cut off by the close while it is still being sent.
  const auto sent = client.Send(row.request);
  auto reply = client.ReadResponse();
  ASSERT_TRUE(reply) << (sent ? "" : sent.error().message + "; ") << reply.error().message;
  EXPECT_EQ(reply->status, row.status);

  if (row.status != 200) {
    // The plain-text error form, and the connection ends.
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, std::to_string(row.status) + " " + std::string(http::ReasonPhrase(row.status)));
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(calls.load(), 0);
    return;
  }
  // HTTP/1.0 is answered in kind, any later version as HTTP/1.1.
  const bool http10 = row.request.find(" HTTP/1.0\r\n") != std::string::npos;
  EXPECT_EQ(reply->version, http10 ? "HTTP/1.0" : "HTTP/1.1");
  EXPECT_EQ(reply->body, row.body);
  EXPECT_EQ(calls.load(), 1);
  // The connection is still in step: the next request on it is answered.
  auto next = client.Request("POST", "/echo", "next");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "next");
}

inline void PrintTo(const FramingRow& row, std::ostream* os) { *os << row.name; }

}  // namespace pellith::test
