// Request bodies framed by Transfer-Encoding: only a coding list that ends in chunked has a length
// the server can know. Anything else must be refused, never read as an empty body followed by a
// next request made of the body's bytes.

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

TEST(TransferEncoding, CodingsNotEndingInChunkedAre400AndClose) {
  Counter counter;
  TestServer server(CountingRoutes(counter));
  // Each request carries a second, smuggled one where its body would be.
  const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const char* codings : {"gzip", "chunked, gzip", "identity", ""}) {
    HttpClient client = server.Connect();
    ASSERT_TRUE(client.Send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + codings +
                            "\r\n\r\n" + smuggled));
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply) << codings << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 400) << codings;
    EXPECT_EQ(reply->Header("Connection"), "close") << codings;
    EXPECT_TRUE(client.WaitForClose()) << codings;
  }
  EXPECT_EQ(counter.calls.load(), 0);
}

TEST(TransferEncoding, ChunkedLastIsReadAsTheBody) {
  Counter counter;
  TestServer server(CountingRoutes(counter));
  // Split over two fields, the codings still end in chunked.
  for (const char* fields :
       {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: gzip, chunked\r\n"}) {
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
