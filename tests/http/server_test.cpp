// The HTTP server over real loopback connections: routing answers, connection handling, malformed
// input, isolation between connections, and listen errors.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/http_client.h"
#include "test_server.h"

namespace pellith::test {
namespace {

using http::Dispatch;
using http::Request;
using http::Response;
using http::Router;

// A one-shot signal between a test and a handler. wait() gives up after a long while only so that a
// broken server fails the test instead of hanging it; the bound is longer than the test client's
// read timeout, so a handler stuck here shows up as a failed read elsewhere, not as a late answer.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr std::size_t kBigBody = 16u << 20;

std::string bigBody() {
  std::string body(kBigBody, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// What the handlers saw, for the tests to check.
struct Probe {
  std::atomic<int> bundleCalls{0};
  Gate slowEntered;
  Gate slowRelease;
};

Router testRoutes(Probe& probe) {
  Router router;
  router.handle("/echo", [](const Request& r) {
    Response out;
    out.headers.push_back({"Content-Type", "text/plain"});
    out.headers.push_back({"X-Method", r.method});
    out.headers.push_back({"X-Path", r.path});
    out.headers.push_back({"X-Query", r.rawQuery});
    out.headers.push_back({"X-Test", std::string(r.header("x-test"))});
    out.body = r.body;
    return out;
  });
  router.handle(
      "/inline", [](const Request&) { return Response{.status = 200, .headers = {}, .body = "inline\n"}; },
      Dispatch::Inline);
  router.handle("/work", [](const Request&) { return Response{.status = 200, .headers = {}, .body = "work\n"}; });
  router.handle("/slow", [&probe](const Request&) {
    probe.slowEntered.open();
    if (!probe.slowRelease.wait()) return Response{.status = 500, .headers = {}, .body = "never released\n"};
    return Response{.status = 200, .headers = {}, .body = "slow\n"};
  });
  router.handle("/decision/bundle", [&probe](const Request&) {
    ++probe.bundleCalls;
    return Response{.status = 200, .headers = {}, .body = "bundle\n"};
  });
  router.handle("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  router.handle(
      "/throw-inline", [](const Request&) -> Response { throw 42; }, Dispatch::Inline);
  router.handle("/big", [](const Request&) { return Response{.status = 200, .headers = {}, .body = bigBody()}; });
  router.handle(
      "/teapot", [](const Request&) { return Response{.status = 418, .headers = {}, .body = "short\n"}; },
      Dispatch::Inline);
  return router;
}

class ServerTest : public ::testing::Test {
 protected:
  Probe probe_;
  TestServer server_{testRoutes(probe_)};
};

HttpResponse mustRequest(HttpClient& client, std::string_view method, std::string_view target,
                         std::string_view body = {}, const HeaderList& headers = {}) {
  auto response = client.request(method, target, body, headers);
  if (!response) {
    ADD_FAILURE() << method << " " << target << ": " << response.error().message;
    return {};
  }
  return std::move(*response);
}

HttpResponse mustRead(HttpClient& client, bool head = false) {
  auto response = client.readResponse(head);
  if (!response) {
    ADD_FAILURE() << "read: " << response.error().message;
    return {};
  }
  return std::move(*response);
}

TEST_F(ServerTest, NonCanonicalPathsRedirectKeepingTheQuery) {
  HttpClient client = server_.connect();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//x", "/x"},
      {"/a/./b?q=1", "/a/b?q=1"},
      {"/a/../b?q=1", "/b?q=1"},
      {"/echo/", "/echo/"},  // canonical already: not a redirect (see below)
  };
  for (const auto& [target, location] : cases) {
    const HttpResponse r = mustRequest(client, "GET", target);
    if (target == location) {
      EXPECT_EQ(r.status, 404) << target;
      continue;
    }
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.reason, "Moved Permanently");
    EXPECT_EQ(r.header("Location"), location) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
  }
  // A redirect never runs the handler: the echo route would have answered 200.
  const HttpResponse r = mustRequest(client, "GET", "//echo?q=2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/echo?q=2");
  EXPECT_FALSE(r.hasHeader("X-Method"));
}

TEST_F(ServerTest, PostToADoubleSlashPathIsRedirectedNotServed) {
  HttpClient client = server_.connect();
  HttpResponse r = mustRequest(client, "POST", "/decision//bundle", R"({"start_id":"dr-1"})");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/decision/bundle");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(probe_.bundleCalls.load(), 0);

  // The same connection (its body consumed) then reaches the route itself.
  r = mustRequest(client, "POST", "/decision/bundle", R"({"start_id":"dr-1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "bundle\n");
  EXPECT_EQ(probe_.bundleCalls.load(), 1);
}

TEST_F(ServerTest, UnknownPathsAnswer404InPlainText) {
  HttpClient client = server_.connect();
  for (const char* target : {"/nope", "/decision/bundle/", "/decision/bundle/extra", "/decision"}) {
    const HttpResponse r = mustRequest(client, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Length"), "19");
  }
  EXPECT_EQ(probe_.bundleCalls.load(), 0);
}

TEST_F(ServerTest, HeadGetsTheLengthButNoBody) {
  HttpClient client = server_.connect();
  HttpResponse r = mustRequest(client, "HEAD", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Length"), "19");
  r = mustRequest(client, "HEAD", "/inline");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "7");
  // Had a body been sent, it would now be read as the next status line.
  r = mustRequest(client, "GET", "/inline");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "inline\n");
}

TEST_F(ServerTest, HandlerSeesMethodPathQueryHeadersAndBody) {
  HttpClient client = server_.connect();
  const HttpResponse r = mustRequest(client, "PUT", "/%65cho?a=%2F&b", "payload", {{"X-Test", "yes"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.header("X-Method"), "PUT");
  EXPECT_EQ(r.header("X-Path"), "/echo");
  EXPECT_EQ(r.header("X-Query"), "a=%2F&b");
  EXPECT_EQ(r.header("X-Test"), "yes");
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_EQ(r.body, "payload");
  // Handler headers go out in the order given.
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  const std::vector<std::string> expected = {"Content-Type", "X-Method", "X-Path", "X-Query", "X-Test"};
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), expected);
}

TEST_F(ServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  HttpClient client = server_.connect();
  const HttpResponse r = mustRequest(client, "GET", "http://example.com/echo?z=9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Path"), "/echo");
  EXPECT_EQ(r.header("X-Query"), "z=9");
}

TEST_F(ServerTest, ReasonPhraseFollowsTheStatus) {
  HttpClient client = server_.connect();
  const HttpResponse r = mustRequest(client, "GET", "/teapot");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.reason, "<unknown-status>");  // Beast's text for a status it has no name for
  EXPECT_EQ(r.body, "short\n");
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  HttpClient client = server_.connect();
  for (int i = 0; i < 20; ++i) {
    const std::string body = fmt::format("request {}", i);
    const HttpResponse r = mustRequest(client, "POST", fmt::format("/echo?i={}", i), body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Query"), fmt::format("i={}", i));
    EXPECT_EQ(r.body, body);
    EXPECT_FALSE(r.hasHeader("Connection"));
  }
  EXPECT_TRUE(client.isOpen());
}

TEST_F(ServerTest, NothingOfAnEarlierRequestLeaksIntoTheNext) {
  HttpClient client = server_.connect();
  HttpResponse r =
      mustRequest(client, "POST", "/echo?first", "a long first body", {{"X-Test", "first"}, {"X-Other", "1"}});
  EXPECT_EQ(r.header("X-Test"), "first");
  r = mustRequest(client, "GET", "/echo");
  EXPECT_EQ(r.header("X-Test"), "");
  EXPECT_EQ(r.header("X-Query"), "");
  EXPECT_EQ(r.header("X-Method"), "GET");
  EXPECT_EQ(r.body, "");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  HttpClient client = server_.connect();
  std::string batch;
  // Worker, inline, worker and a 404: an inline answer must not overtake the worker before it.
  batch += client.formatRequest("POST", "/echo?n=1", "first");
  batch += client.formatRequest("GET", "/inline");
  batch += client.formatRequest("POST", "/echo?n=3", "third");
  batch += client.formatRequest("GET", "/missing");
  batch += client.formatRequest("GET", "/work");
  ASSERT_TRUE(client.send(batch));

  HttpResponse r = mustRead(client);
  EXPECT_EQ(r.header("X-Query"), "n=1");
  EXPECT_EQ(r.body, "first");
  r = mustRead(client);
  EXPECT_EQ(r.body, "inline\n");
  r = mustRead(client);
  EXPECT_EQ(r.header("X-Query"), "n=3");
  EXPECT_EQ(r.body, "third");
  r = mustRead(client);
  EXPECT_EQ(r.status, 404);
  r = mustRead(client);
  EXPECT_EQ(r.body, "work\n");
}

TEST_F(ServerTest, ChunkedBodyReachesTheHandlerWhole) {
  HttpClient client = server_.connect();
  // Sent in pieces that split chunk headers, so the body arrives over several reads.
  const std::vector<std::string> pieces = {
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      "lo\r\n1;name=value\r\n \r\n",
      "6\r\nworld!\r\n0\r\nX-Trailer: t\r\n\r\n",
  };
  for (const auto& piece : pieces) ASSERT_TRUE(client.send(piece));
  HttpResponse r = mustRead(client);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world!");
  EXPECT_EQ(r.header("Content-Length"), "12");
  // Still usable afterwards.
  r = mustRequest(client, "GET", "/inline");
  EXPECT_EQ(r.body, "inline\n");
}

TEST_F(ServerTest, LargeBodyWithinTheLimitIsAccepted) {
  HttpClient client = server_.connect();
  const std::string body(8u << 20, 'x');
  const HttpResponse r = mustRequest(client, "POST", "/echo", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), body.size());
  EXPECT_EQ(r.body, body);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpClient client = server_.connect();
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  HttpResponse r = mustRead(client);
  EXPECT_EQ(r.status, 100);
  ASSERT_TRUE(client.send("data"));
  r = mustRead(client);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
  {
    HttpClient client = server_.connect();
    ASSERT_TRUE(client.send("GET /echo?v=10 HTTP/1.0\r\n\r\n"));
    const HttpResponse r = mustRead(client);
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Query"), "v=10");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.waitForClose());
  }
  {
    HttpClient client = server_.connect();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.send("GET /inline HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      const HttpResponse r = mustRead(client);
      EXPECT_EQ(r.version, "HTTP/1.0");
      EXPECT_EQ(r.header("Connection"), "keep-alive");
      EXPECT_EQ(r.body, "inline\n");
    }
  }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  HttpClient client = server_.connect();
  const HttpResponse r = mustRequest(client, "GET", "/work", {}, {{"Connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(ServerTest, ThrowingHandlerAnswers500AndKeepsTheConnection) {
  HttpClient client = server_.connect();
  for (const char* target : {"/throw", "/throw-inline"}) {
    const HttpResponse r = mustRequest(client, "GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.reason, "Internal Server Error");
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(mustRequest(client, "GET", "/work").body, "work\n");
}

TEST_F(ServerTest, MalformedRequestsGet400AndCloseWithoutHurtingOthers) {
  HttpClient bystander = server_.connect();
  EXPECT_EQ(mustRequest(bystander, "GET", "/inline").status, 200);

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
    HttpClient client = server_.connect();
    ASSERT_TRUE(client.send(raw));
    const HttpResponse r = mustRead(client);
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(r.reason, "Bad Request") << raw;
    EXPECT_EQ(r.header("Connection"), "close") << raw;
    EXPECT_TRUE(client.waitForClose()) << raw;
  }
  EXPECT_EQ(mustRequest(bystander, "GET", "/inline").body, "inline\n");
}

TEST_F(ServerTest, BadRequestAfterAGoodOneOnTheSameConnection) {
  HttpClient client = server_.connect();
  std::string batch = client.formatRequest("GET", "/inline");
  batch += "NOT HTTP AT ALL\r\n\r\n";
  ASSERT_TRUE(client.send(batch));
  EXPECT_EQ(mustRead(client).body, "inline\n");
  EXPECT_EQ(mustRead(client).status, 400);
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(ServerTest, OversizedHeaderIsRefusedAndClosed) {
  HttpClient client = server_.connect();
  std::string raw = "GET /inline HTTP/1.1\r\nHost: t\r\nX-Big: ";
  raw.append((1u << 20) + 1024, 'h');
  raw += "\r\n\r\n";
  ASSERT_TRUE(client.send(raw));
  const HttpResponse r = mustRead(client);
  EXPECT_TRUE(r.status == 431 || r.status == 400) << r.status;
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(client.waitForClose());

  // A large header under the limit is fine.
  HttpClient other = server_.connect();
  const HttpResponse ok = mustRequest(other, "GET", "/echo", {}, {{"X-Test", std::string(512u << 10, 'h')}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("X-Test").size(), 512u << 10);
}

TEST_F(ServerTest, BodyOverTheLimitGets413AndClose) {
  HttpClient client = server_.connect();
  ASSERT_TRUE(client.send("POST /decision/bundle HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n"));
  const HttpResponse r = mustRead(client);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(client.waitForClose());
  EXPECT_EQ(probe_.bundleCalls.load(), 0);
}

TEST_F(ServerTest, ClientLeavingMidRequestBreaksNothing) {
  {
    HttpClient client = server_.connect();
    ASSERT_TRUE(client.send("POST /decision/bundle HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789"));
  }
  {
    HttpClient client = server_.connect();
    ASSERT_TRUE(
        client.send("POST /decision/bundle HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"));
  }
  {
    HttpClient client = server_.connect();
    ASSERT_TRUE(client.send("GET /decision/bun"));
  }
  HttpClient client = server_.connect();
  const HttpResponse r = mustRequest(client, "POST", "/decision/bundle", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(probe_.bundleCalls.load(), 1);  // only the complete request ran
}

TEST_F(ServerTest, ClientGoneBeforeItsWorkerAnswers) {
  {
    HttpClient client = server_.connect();
    ASSERT_TRUE(client.send(client.formatRequest("GET", "/slow")));
    ASSERT_TRUE(probe_.slowEntered.wait());
  }
  probe_.slowRelease.open();  // the answer goes to a closed socket
  HttpClient client = server_.connect();
  EXPECT_EQ(mustRequest(client, "GET", "/slow").body, "slow\n");
}

TEST(ServerIsolation, SlowWorkerHandlerDelaysNoOtherConnection) {
  Probe probe;
  // One I/O thread: were handlers run on it, the other connection could not be served at all.
  TestServer server(testRoutes(probe), {.ioThreads = 1, .workerThreads = 2});
  HttpClient slow = server.connect();
  ASSERT_TRUE(slow.send(slow.formatRequest("GET", "/slow")));
  ASSERT_TRUE(probe.slowEntered.wait());

  HttpClient other = server.connect();
  EXPECT_EQ(mustRequest(other, "GET", "/inline").body, "inline\n");
  EXPECT_EQ(mustRequest(other, "GET", "/work").body, "work\n");
  HttpClient third = server.connect();
  EXPECT_EQ(mustRequest(third, "GET", "/work").body, "work\n");

  probe.slowRelease.open();
  EXPECT_EQ(mustRead(slow).body, "slow\n");
}

TEST(ServerIsolation, SlowReaderDelaysNoOtherConnection) {
  Probe probe;
  TestServer server(testRoutes(probe), {.ioThreads = 1, .workerThreads = 2});
  HttpClient reader = server.connect();
  // 16 MiB cannot sit in the socket buffers, so the server's write stays pending while this client
  // reads nothing.
  ASSERT_TRUE(reader.send(reader.formatRequest("GET", "/big")));

  HttpClient other = server.connect();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mustRequest(other, "GET", "/work").body, "work\n");
  EXPECT_EQ(mustRequest(other, "GET", "/inline").body, "inline\n");

  const HttpResponse r = mustRead(reader);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kBigBody);
  EXPECT_TRUE(r.body == bigBody());
}

TEST_F(ServerTest, ThreeHundredConcurrentKeepAliveConnections) {
  constexpr int kConnections = 300;
  std::vector<HttpClient> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(server_.connect());
    ASSERT_TRUE(clients.back().isOpen()) << i;
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      auto& c = clients[static_cast<std::size_t>(i)];
      ASSERT_TRUE(c.send(c.formatRequest("POST", fmt::format("/echo?c={}&r={}", i, round), fmt::format("b{}", i))));
    }
    for (int i = 0; i < kConnections; ++i) {
      const HttpResponse r = mustRead(clients[static_cast<std::size_t>(i)]);
      ASSERT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.header("X-Query"), fmt::format("c={}&r={}", i, round));
      EXPECT_EQ(r.body, fmt::format("b{}", i));
    }
  }
}

TEST(Listen, PortInUseReportsTheOsError) {
  http::HttpServer first{Router{}};
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  const unsigned short port = first.port();
  ASSERT_NE(port, 0);

  http::HttpServer second{Router{}};
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto listening = second.listen(address);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message, fmt::format("listen tcp {}: bind: address already in use", address));
  EXPECT_EQ(second.port(), 0);

  // listenAndServe returns the failure instead of serving.
  auto served = http::listenAndServe(address, Router{});
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, fmt::format("listen tcp {}: bind: address already in use", address));
}

TEST(Listen, InvalidAddressesAreRejected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":abc", "listen tcp: address :abc: invalid port"},
      {":70000", "listen tcp: address :70000: invalid port"},
      {":-1", "listen tcp: address :-1: invalid port"},
      {"127.0.0.1:", "listen tcp: address 127.0.0.1:: invalid port"},
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"a:b:1", "listen tcp: address a:b:1: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
  };
  for (const auto& [address, message] : cases) {
    http::HttpServer server{Router{}};
    auto listening = server.listen(address);
    ASSERT_FALSE(listening) << address;
    EXPECT_EQ(listening.error().message, message);
  }
  auto served = http::listenAndServe(":abc", Router{});
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "listen tcp: address :abc: invalid port");
}

TEST(Listen, RunNeedsListenAndStopEndsRun) {
  http::HttpServer idle{Router{}};
  auto ran = idle.run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "http: server is not listening");

  http::HttpServer server{Router{}};
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.stop();  // before run: run returns at once
  EXPECT_TRUE(server.run());
}

}  // namespace
}  // namespace pellith::test
