// A connection of the service port over real loopback connections: one request read and parsed at
// a time (keep-alive, pipelining, chunked bodies, 100-continue, HTTP/1.0), its answer written (HEAD,
// answers larger than the socket buffers), and the close, on request, on malformed or oversized
// input, or when the client leaves.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "test_routes.h"
#include "test_server.h"

namespace pellith::test {
namespace {

class ConnectionTest : public ServerTest {};

TEST_F(ConnectionTest, HeadGetsTheLengthButNoBody) {
  HttpClient client = server_.Connect();
  HttpResponse r = MustRequest(client, "HEAD", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Length"), "19");
  r = MustRequest(client, "HEAD", "/inline");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "7");
  // Had a body been sent, it would now be read as the next status line.
  r = MustRequest(client, "GET", "/inline");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "inline\n");
}

TEST_F(ConnectionTest, ReasonPhraseFollowsTheStatus) {
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "GET", "/teapot");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.reason, "<unknown-status>");  // Beast's text for a status it has no name for
  EXPECT_EQ(r.body, "short\n");
}

TEST_F(ConnectionTest, KeepAliveServesManyRequestsOnOneConnection) {
  HttpClient client = server_.Connect();
  for (int i = 0; i < 20; ++i) {
    const std::string body = fmt::format("request {}", i);
    const HttpResponse r = MustRequest(client, "POST", fmt::format("/echo?i={}", i), body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Query"), fmt::format("i={}", i));
    EXPECT_EQ(r.body, body);
    EXPECT_FALSE(r.HasHeader("Connection"));
  }
  EXPECT_TRUE(client.IsOpen());
}

TEST_F(ConnectionTest, NothingOfAnEarlierRequestLeaksIntoTheNext) {
  HttpClient client = server_.Connect();
  HttpResponse r =
      MustRequest(client, "POST", "/echo?first", "a long first body", {{"X-Test", "first"}, {"X-Other", "1"}});
  EXPECT_EQ(r.Header("X-Test"), "first");
  r = MustRequest(client, "GET", "/echo");
  EXPECT_EQ(r.Header("X-Test"), "");
  EXPECT_EQ(r.Header("X-Query"), "");
  EXPECT_EQ(r.Header("X-Method"), "GET");
  EXPECT_EQ(r.body, "");
}

TEST_F(ServerConcurrencyTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpClient client = server_.Connect();
  std::string batch;
  // Worker, inline, worker and a 404: an inline answer must not overtake the worker before it.
  batch += client.FormatRequest("POST", "/echo?n=1", "first");
  batch += client.FormatRequest("GET", "/inline");
  batch += client.FormatRequest("POST", "/echo?n=3", "third");
  batch += client.FormatRequest("GET", "/missing");
  batch += client.FormatRequest("GET", "/work");
  ASSERT_TRUE(client.Send(batch));

  HttpResponse r = MustRead(client);
  EXPECT_EQ(r.Header("X-Query"), "n=1");
  EXPECT_EQ(r.body, "first");
  r = MustRead(client);
  EXPECT_EQ(r.body, "inline\n");
  r = MustRead(client);
  EXPECT_EQ(r.Header("X-Query"), "n=3");
  EXPECT_EQ(r.body, "third");
  r = MustRead(client);
  EXPECT_EQ(r.status, 404);
  r = MustRead(client);
  EXPECT_EQ(r.body, "work\n");
}

TEST_F(ConnectionTest, ChunkedBodyReachesTheHandlerWhole) {
  HttpClient client = server_.Connect();
  // Sent in pieces that split chunk headers, so the body arrives over several reads.
  const std::vector<std::string> pieces = {
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      "lo\r\n1;name=value\r\n \r\n",
      "6\r\nworld!\r\n0\r\nX-Trailer: t\r\n\r\n",
  };
  for (const auto& piece : pieces) ASSERT_TRUE(client.Send(piece));
  HttpResponse r = MustRead(client);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world!");
  EXPECT_EQ(r.Header("Content-Length"), "12");
  // Still usable afterwards.
  r = MustRequest(client, "GET", "/inline");
  EXPECT_EQ(r.body, "inline\n");
}

TEST_F(ConnectionTest, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpClient client = server_.Connect();
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  HttpResponse r = MustRead(client);
  EXPECT_EQ(r.status, 100);
  ASSERT_TRUE(client.Send("data"));
  r = MustRead(client);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
}

TEST_F(ConnectionTest, Http10ClosesUnlessKeptAlive) {
  {
    HttpClient client = server_.Connect();
    ASSERT_TRUE(client.Send("GET /echo?v=10 HTTP/1.0\r\n\r\n"));
    const HttpResponse r = MustRead(client);
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Query"), "v=10");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.WaitForClose());
  }
  {
    HttpClient client = server_.Connect();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.Send("GET /inline HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      const HttpResponse r = MustRead(client);
      EXPECT_EQ(r.version, "HTTP/1.0");
      EXPECT_EQ(r.Header("Connection"), "keep-alive");
      EXPECT_EQ(r.body, "inline\n");
    }
  }
}

TEST_F(ConnectionTest, ConnectionCloseIsHonoured) {
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "GET", "/work", {}, {{"Connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(ConnectionTest, MalformedRequestsGet400AndCloseWithoutHurtingOthers) {
  HttpClient bystander = server_.Connect();
  EXPECT_EQ(MustRequest(bystander, "GET", "/inline").status, 200);

  const std::vector<std::string> requests = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /x HTTP/x.1\r\n\r\n",
      "GET /echo HTTP/1.1\r\nBroken header line\r\n\r\n",
      "GET /echo%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      // Bad chunking: a size that is not hex, and a chunk longer than announced.
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello, world\r\n0\r\n\r\n",
  };
  for (const auto& raw : requests) {
    HttpClient client = server_.Connect();
    ASSERT_TRUE(client.Send(raw));
    const HttpResponse r = MustRead(client);
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(r.reason, "Bad Request") << raw;
    EXPECT_EQ(r.Header("Connection"), "close") << raw;
    EXPECT_TRUE(client.WaitForClose()) << raw;
  }
  EXPECT_EQ(MustRequest(bystander, "GET", "/inline").body, "inline\n");
}

TEST_F(ConnectionTest, BadRequestAfterAGoodOneOnTheSameConnection) {
  HttpClient client = server_.Connect();
  std::string batch = client.FormatRequest("GET", "/inline");
  batch += "NOT HTTP AT ALL\r\n\r\n";
  ASSERT_TRUE(client.Send(batch));
  EXPECT_EQ(MustRead(client).body, "inline\n");
  EXPECT_EQ(MustRead(client).status, 400);
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(ConnectionTest, OversizedHeaderIsRefusedAndClosed) {
  HttpClient client = server_.Connect();
  std::string raw = "GET /inline HTTP/1.1\r\nHost: t\r\nX-Big: ";
  raw.append((1u << 20) + 1024, 'h');
  raw += "\r\n\r\n";
  ASSERT_TRUE(client.Send(raw));
  const HttpResponse r = MustRead(client);
  EXPECT_TRUE(r.status == 431 || r.status == 400) << r.status;
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitForClose());

  // A large header under the limit is fine.
  HttpClient other = server_.Connect();
  const HttpResponse ok = MustRequest(other, "GET", "/echo", {}, {{"X-Test", std::string(512u << 10, 'h')}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("X-Test").size(), 512u << 10);
}

TEST_F(ConnectionTest, BodyOverTheLimitGets413AndClose) {
  HttpClient client = server_.Connect();
  ASSERT_TRUE(client.Send("POST /decision/bundle HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n"));
  const HttpResponse r = MustRead(client);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(probe_.bundleCalls.load(), 0);
}

TEST_F(ServerConcurrencyTest, ClientLeavingMidRequestBreaksNothing) {
  {
    HttpClient client = server_.Connect();
    ASSERT_TRUE(client.Send("POST /decision/bundle HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789"));
  }
  {
    HttpClient client = server_.Connect();
    ASSERT_TRUE(
        client.Send("POST /decision/bundle HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"));
  }
  {
    HttpClient client = server_.Connect();
    ASSERT_TRUE(client.Send("GET /decision/bun"));
  }
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "POST", "/decision/bundle", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(probe_.bundleCalls.load(), 1);  // only the complete request ran
}

TEST_F(ServerConcurrencyTest, AnswerLargerThanTheSocketBuffersIsFinishedInOrder) {
  // The worker writes what the socket takes of 16 MiB and leaves the rest to an asynchronous write;
  // the requests pipelined behind it (worker, inline, worker) must follow only after its last byte.
  HttpClient client = server_.Connect();
  std::string batch = client.FormatRequest("GET", "/big");
  batch += client.FormatRequest("POST", "/echo?n=2", "second");
  batch += client.FormatRequest("GET", "/inline");
  batch += client.FormatRequest("GET", "/work");
  ASSERT_TRUE(client.Send(batch));
  // Reading nothing for a while lets the socket fill, so the worker's write cannot finish alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpResponse r = MustRead(client);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kBigBody);
  EXPECT_TRUE(r.body == BigBody());
  r = MustRead(client);
  EXPECT_EQ(r.Header("X-Query"), "n=2");
  EXPECT_EQ(r.body, "second");
  EXPECT_EQ(MustRead(client).body, "inline\n");
  EXPECT_EQ(MustRead(client).body, "work\n");
  // And the connection goes on.
  EXPECT_EQ(MustRequest(client, "GET", "/work").body, "work\n");
}

TEST_F(ServerConcurrencyTest, ClientGoneWhileTheAnswerIsWritten) {
  // Gone before the worker writes (its own write fails), and gone while the rest of a large answer
  // waits for the socket (the asynchronous write fails): either way the connection is closed and
  // released, and the server serves on.
  for (int round = 0; round < 5; ++round) {
    {
      HttpClient client = server_.Connect();
      ASSERT_TRUE(client.Send(client.FormatRequest("GET", "/slow-big")));
      ASSERT_TRUE(probe_.slowEntered.Wait());
    }
    probe_.slowRelease.Open();
    EXPECT_TRUE(WaitForOpenConnections(server_, 0)) << round;
    probe_.slowEntered.Close();
    probe_.slowRelease.Close();
    {
      HttpClient client = server_.Connect();
      ASSERT_TRUE(client.Send(client.FormatRequest("GET", "/big")));
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    }  // closed with the answer unread: the client's side resets the connection
    EXPECT_TRUE(WaitForOpenConnections(server_, 0)) << round;
  }
  HttpClient client = server_.Connect();
  EXPECT_EQ(MustRequest(client, "GET", "/work").body, "work\n");
  EXPECT_EQ(MustRequest(client, "GET", "/inline").body, "inline\n");
}

}  // namespace
}  // namespace pellith::test
