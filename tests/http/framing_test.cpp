// How the server frames requests, over real loopback connections: one row per framing, each
// answered as HTTP/1.1 tells a server to, with the refusals in the plain-text error form on a
// connection that then closes, and the accepted framings served with the connection kept.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/server.h"
#include "support/http_client.h"
#include "test_server.h"

namespace pellith::test {
namespace {

struct FramingRow {
  const char* name;
  std::string request;
  int status;          // of the answer
  std::string body{};  // for a 200: the body the handler saw
};

std::string Post(std::string_view fields) { return "POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(fields); }

std::string Chunked(std::string_view fields, std::string_view chunks) {
  return Post("Transfer-Encoding: chunked\r\n" + std::string(fields) + "\r\n") + std::string(chunks);
}

std::vector<FramingRow> Rows() {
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
  return rows;
}

class Framing : public ::testing::TestWithParam<FramingRow> {
 protected:
  static http::Router Routes(std::atomic<int>& calls) {
    http::Router router;
    router.Handle("/echo", [&calls](const http::Request& r) {
      ++calls;
      return http::Response{.status = 200, .headers = {}, .body = r.body};
    });
    return router;
  }

  std::atomic<int> calls_{0};
  TestServer server_{Routes(calls_)};
};

TEST_P(Framing, AnsweredAsHttp11Says) {
  const FramingRow& row = GetParam();
  auto connected = HttpClient::Connect("127.0.0.1", server_.Port(), std::chrono::seconds(5));
  ASSERT_TRUE(connected) << connected.error().message;
  HttpClient& client = *connected;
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
    EXPECT_EQ(calls_.load(), 0);
    return;
  }
  EXPECT_EQ(reply->body, row.body);
  EXPECT_EQ(calls_.load(), 1);
  // The connection is still in step: the next request on it is answered.
  auto next = client.Request("POST", "/echo", "next");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "next");
}

void PrintTo(const FramingRow& row, std::ostream* os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(Rows, Framing, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellith::test
