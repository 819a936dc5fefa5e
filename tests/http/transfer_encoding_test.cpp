// Request bodies framed by Transfer-Encoding: chunked is the one coding the server can undo, so only
// a Transfer-Encoding of exactly chunked has a body it can read. Anything else must be refused (501),
// never read as an empty body followed by a next request made of the body's bytes, nor as a chunked
// body whose other codings are ignored.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/server.h"
#include "support/http_client.h"
#include "test_server.h"

namespace pellith::test {
namespace {

struct Counter {
  std::atomic<int> calls{0};
};

http::Router CountingRoutes(Counter& counter) {
  http::Router router;
  router.Handle("/echo", [&counter](const http::Request& r) {
    ++counter.calls;
    return http::Response{.status = 200, .headers = {}, .body = r.body};
  });
  return router;
}

TEST(TransferEncoding, CodingsOtherThanChunkedAre501AndClose) {
  Counter counter;
  TestServer server(CountingRoutes(counter));
  // Each request carries a second, smuggled one where its body would be.
  const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const char* codings : {"gzip", "chunked, gzip", "identity", "", "gzip, chunked",
                              "chunked\r\nTransfer-Encoding: gzip", "gzip\r\nTransfer-Encoding: chunked"}) {
    HttpClient client = server.Connect();
    ASSERT_TRUE(client.Send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + codings +
                            "\r\n\r\n" + smuggled));
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply) << codings << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 501) << codings;
    EXPECT_EQ(reply->Header("Connection"), "close") << codings;
    EXPECT_TRUE(client.WaitForClose()) << codings;
  }
  EXPECT_EQ(counter.calls.load(), 0);
}

TEST(TransferEncoding, ChunkedIsReadAsTheBody) {
  Counter counter;
  TestServer server(CountingRoutes(counter));
  // Coding names are case-insensitive, and whitespace around a field value is not part of it.
  for (const char* fields :
       {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: Chunked\r\n", "Transfer-Encoding:  \tCHUNKED \r\n"}) {
    HttpClient client = server.Connect();
    ASSERT_TRUE(client.Send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\n") + fields +
                            "\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply) << fields << reply.error().message;
    EXPECT_EQ(reply->status, 200) << fields;
    EXPECT_EQ(reply->body, "hello world") << fields;
  }
  EXPECT_EQ(counter.calls.load(), 3);
}

}  // namespace
}  // namespace pellith::test
