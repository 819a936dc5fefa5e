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
#include <thread>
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

// A one-shot signal between a test and a handler. Wait() gives up after a long while only so that a
// broken server fails the test instead of hanging it; the bound is longer than the test client's
// read timeout, so a handler stuck here shows up as a failed read elsewhere, not as a late answer.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  // For the next use, once nobody waits any more.
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

constexpr std::size_t kBigBody = 16u << 20;

std::string BigBody() {
  std::string body(kBigBody, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// What the handlers saw, for the tests to check.
struct Probe {
  std::atomic<int> bundleCalls{0};
  Gate slowEntered;
  Gate slowRelease;
  std::mutex threadsMutex;
  std::vector<std::thread::id> workerThreads;  // of /work-thread, in order
  std::vector<std::thread::id> inlineThreads;  // of /inline-thread, in order
  std::thread::id slowThread;                  // of the last /slow
};

Router TestRoutes(Probe& probe) {
  Router router;
  router.Handle("/echo", [](const Request& r) {
    Response out;
    out.headers.push_back({"Content-Type", "text/plain"});
    out.headers.push_back({"X-Method", r.method});
    out.headers.push_back({"X-Path", r.path});
    out.headers.push_back({"X-Query", r.rawQuery});
    out.headers.push_back({"X-Test", std::string(r.HeaderValue("x-test"))});
    out.body = r.body;
    return out;
  });
  router.Handle(
      "/inline", [](const Request&) { return Response{.status = 200, .headers = {}, .body = "inline\n"}; },
      Dispatch::kInline);
  router.Handle("/work", [](const Request&) { return Response{.status = 200, .headers = {}, .body = "work\n"}; });
  router.Handle("/slow", [&probe](const Request&) {
    {
      std::lock_guard lock(probe.threadsMutex);
      probe.slowThread = std::this_thread::get_id();
    }
    probe.slowEntered.Open();
    if (!probe.slowRelease.Wait()) return Response{.status = 500, .headers = {}, .body = "never released\n"};
    return Response{.status = 200, .headers = {}, .body = "slow\n"};
  });
  router.Handle("/decision/bundle", [&probe](const Request&) {
    ++probe.bundleCalls;
    return Response{.status = 200, .headers = {}, .body = "bundle\n"};
  });
  router.Handle("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  router.Handle(
      "/throw-inline", [](const Request&) -> Response { throw 42; }, Dispatch::kInline);
  router.Handle("/big", [](const Request&) { return Response{.status = 200, .headers = {}, .body = BigBody()}; });
  router.Handle("/slow-big", [&probe](const Request&) {
    probe.slowEntered.Open();
    if (!probe.slowRelease.Wait()) return Response{.status = 500, .headers = {}, .body = "never released\n"};
    return Response{.status = 200, .headers = {}, .body = BigBody()};
  });
  router.Handle("/work-thread", [&probe](const Request&) {
    std::lock_guard lock(probe.threadsMutex);
    probe.workerThreads.push_back(std::this_thread::get_id());
    return Response{.status = 200, .headers = {}, .body = "worker\n"};
  });
  router.Handle(
      "/inline-thread",
      [&probe](const Request&) {
        std::lock_guard lock(probe.threadsMutex);
        probe.inlineThreads.push_back(std::this_thread::get_id());
        return Response{.status = 200, .headers = {}, .body = "inline\n"};
      },
      Dispatch::kInline);
  router.Handle(
      "/teapot", [](const Request&) { return Response{.status = 418, .headers = {}, .body = "short\n"}; },
      Dispatch::kInline);
  return router;
}

class ServerTest : public ::testing::Test {
 protected:
  Probe probe_;
  TestServer server_{TestRoutes(probe_)};
};

HttpResponse MustRequest(HttpClient& client, std::string_view method, std::string_view target,
                         std::string_view body = {}, const HeaderList& headers = {}) {
  auto response = client.Request(method, target, body, headers);
  if (!response) {
    ADD_FAILURE() << method << " " << target << ": " << response.error().message;
    return {};
  }
  return std::move(*response);
}

HttpResponse MustRead(HttpClient& client, bool head = false) {
  auto response = client.ReadResponse(head);
  if (!response) {
    ADD_FAILURE() << "read: " << response.error().message;
    return {};
  }
  return std::move(*response);
}

TEST_F(ServerTest, NonCanonicalPathsRedirectKeepingTheQuery) {
  HttpClient client = server_.Connect();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//x", "/x"},
      {"/a/./b?q=1", "/a/b?q=1"},
      {"/a/../b?q=1", "/b?q=1"},
      {"/echo/", "/echo/"},  // canonical already: not a redirect (see below)
  };
  for (const auto& [target, location] : cases) {
    const HttpResponse r = MustRequest(client, "GET", target);
    if (target == location) {
      EXPECT_EQ(r.status, 404) << target;
      continue;
    }
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.reason, "Moved Permanently");
    EXPECT_EQ(r.Header("Location"), location) << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
  }
  // A redirect never runs the handler: the echo route would have answered 200.
  const HttpResponse r = MustRequest(client, "GET", "//echo?q=2");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/echo?q=2");
  EXPECT_FALSE(r.HasHeader("X-Method"));
}

TEST_F(ServerTest, PostToADoubleSlashPathIsRedirectedNotServed) {
  HttpClient client = server_.Connect();
  HttpResponse r = MustRequest(client, "POST", "/decision//bundle", R"({"start_id":"dr-1"})");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/decision/bundle");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(probe_.bundleCalls.load(), 0);

  // The same connection (its body consumed) then reaches the route itself.
  r = MustRequest(client, "POST", "/decision/bundle", R"({"start_id":"dr-1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "bundle\n");
  EXPECT_EQ(probe_.bundleCalls.load(), 1);
}

TEST_F(ServerTest, UnknownPathsAnswer404InPlainText) {
  HttpClient client = server_.Connect();
  for (const char* target : {"/nope", "/decision/bundle/", "/decision/bundle/extra", "/decision"}) {
    const HttpResponse r = MustRequest(client, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Length"), "19");
  }
  EXPECT_EQ(probe_.bundleCalls.load(), 0);
}

TEST_F(ServerTest, HeadGetsTheLengthButNoBody) {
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

TEST_F(ServerTest, HandlerSeesMethodPathQueryHeadersAndBody) {
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "PUT", "/%65cho?a=%2F&b", "payload", {{"X-Test", "yes"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.Header("X-Method"), "PUT");
  EXPECT_EQ(r.Header("X-Path"), "/echo");
  EXPECT_EQ(r.Header("X-Query"), "a=%2F&b");
  EXPECT_EQ(r.Header("X-Test"), "yes");
  EXPECT_EQ(r.Header("Content-Length"), "7");
  EXPECT_EQ(r.body, "payload");
  // Handler headers go out in the order given.
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  const std::vector<std::string> expected = {"Content-Type", "X-Method", "X-Path", "X-Query", "X-Test"};
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), expected);
}

TEST_F(ServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "GET", "http://example.com/echo?z=9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Path"), "/echo");
  EXPECT_EQ(r.Header("X-Query"), "z=9");
}

TEST_F(ServerTest, ReasonPhraseFollowsTheStatus) {
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "GET", "/teapot");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.reason, "<unknown-status>");  // Beast's text for a status it has no name for
  EXPECT_EQ(r.body, "short\n");
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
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

TEST_F(ServerTest, NothingOfAnEarlierRequestLeaksIntoTheNext) {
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

// The tests that run many threads against the connections and the worker pool (also run under
// ThreadSanitizer).
class ServerConcurrencyTest : public ServerTest {};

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

TEST_F(ServerTest, ChunkedBodyReachesTheHandlerWhole) {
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

TEST(ServerBodyLimit, LargeBodyWithinARaisedLimitIsAccepted) {
  Probe probe;
  TestServer server(TestRoutes(probe), {.ioThreads = 2, .workerThreads = 4, .maxBodyBytes = 16u << 20});
  HttpClient client = server.Connect();
  const std::string body(8u << 20, 'x');
  const HttpResponse r = MustRequest(client, "POST", "/echo", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), body.size());
  EXPECT_EQ(r.body, body);
}

TEST_F(ServerTest, BodyLimitIsOneMebibyteByDefault) {
  HttpClient client = server_.Connect();
  const std::string atLimit(1u << 20, 'b');
  HttpResponse r = MustRequest(client, "POST", "/echo", atLimit);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), atLimit.size());

  // One byte more, declared or in chunks.
  for (const std::string& framing :
       {std::string("Content-Length: 1048577\r\n\r\n"),
        std::string("Transfer-Encoding: chunked\r\n\r\n100000\r\n") + atLimit + "\r\n1\r\nb\r\n0\r\n\r\n"}) {
    HttpClient over = server_.Connect();
    ASSERT_TRUE(over.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + framing));
    r = MustRead(over);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(over.WaitForClose());
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpClient client = server_.Connect();
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  HttpResponse r = MustRead(client);
  EXPECT_EQ(r.status, 100);
  ASSERT_TRUE(client.Send("data"));
  r = MustRead(client);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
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

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "GET", "/work", {}, {{"Connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(ServerTest, ThrowingHandlerAnswers500AndKeepsTheConnection) {
  HttpClient client = server_.Connect();
  for (const char* target : {"/throw", "/throw-inline"}) {
    const HttpResponse r = MustRequest(client, "GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.reason, "Internal Server Error");
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(MustRequest(client, "GET", "/work").body, "work\n");
}

TEST_F(ServerTest, MalformedRequestsGet400AndCloseWithoutHurtingOthers) {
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

TEST_F(ServerTest, BadRequestAfterAGoodOneOnTheSameConnection) {
  HttpClient client = server_.Connect();
  std::string batch = client.FormatRequest("GET", "/inline");
  batch += "NOT HTTP AT ALL\r\n\r\n";
  ASSERT_TRUE(client.Send(batch));
  EXPECT_EQ(MustRead(client).body, "inline\n");
  EXPECT_EQ(MustRead(client).status, 400);
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(ServerTest, OversizedHeaderIsRefusedAndClosed) {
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

TEST_F(ServerTest, BodyOverTheLimitGets413AndClose) {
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

TEST_F(ServerConcurrencyTest, ClientGoneBeforeItsWorkerAnswers) {
  {
    HttpClient client = server_.Connect();
    ASSERT_TRUE(client.Send(client.FormatRequest("GET", "/slow")));
    ASSERT_TRUE(probe_.slowEntered.Wait());
  }
  probe_.slowRelease.Open();  // the answer goes to a closed socket
  HttpClient client = server_.Connect();
  EXPECT_EQ(MustRequest(client, "GET", "/slow").body, "slow\n");
}

// Waits (bounded) until the server counts `n` open connections.
bool WaitForOpenConnections(const TestServer& server, std::int64_t n) {
  for (int i = 0; i < 30000; ++i) {
    if (server.OpenConnections() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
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

TEST(ServerThreadsConcurrency, InlineRoutesPipelinedBehindAWorkerRunOnAnIoThread) {
  // The worker that wrote an answer must leave the pipelined request after it to the I/O thread.
  Probe probe;
  TestServer server(TestRoutes(probe), {.ioThreads = 1, .workerThreads = 1});
  HttpClient client = server.Connect();
  constexpr int kRounds = 20;
  std::string batch;
  for (int i = 0; i < kRounds; ++i) {
    batch += client.FormatRequest("GET", "/work-thread");
    batch += client.FormatRequest("GET", "/inline-thread");
  }
  ASSERT_TRUE(client.Send(batch));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(MustRead(client).body, "worker\n") << i;
    EXPECT_EQ(MustRead(client).body, "inline\n") << i;
  }
  std::lock_guard lock(probe.threadsMutex);
  ASSERT_EQ(probe.workerThreads.size(), static_cast<std::size_t>(kRounds));
  ASSERT_EQ(probe.inlineThreads.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_NE(probe.inlineThreads[i], probe.workerThreads[0]) << i;
    EXPECT_EQ(probe.workerThreads[i], probe.workerThreads[0]) << i;  // one worker
    EXPECT_EQ(probe.inlineThreads[i], probe.inlineThreads[0]) << i;  // one I/O thread
  }
}

// A connection alone on its I/O loop has its blocking handlers run there, with no hand-off to a
// worker, once one has shown them quick; while one runs, new connections are served on the other
// loop.
TEST(ServerLoopsConcurrency, AConnectionAloneOnItsLoopRunsItsHandlersThereAndDelaysNoNewOne) {
  Probe probe;
  TestServer server(TestRoutes(probe), {.ioThreads = 2, .workerThreads = 1});
  HttpClient alone = server.Connect();
  EXPECT_EQ(MustRequest(alone, "GET", "/inline-thread").body, "inline\n");
  EXPECT_EQ(MustRequest(alone, "GET", "/work-thread").body, "worker\n");  // the first: on a worker
  EXPECT_EQ(MustRequest(alone, "GET", "/work-thread").body, "worker\n");
  ASSERT_TRUE(alone.Send(alone.FormatRequest("GET", "/slow")));
  ASSERT_TRUE(probe.slowEntered.Wait());
  for (int i = 0; i < 3; ++i) {
    // The connections of the rounds before are gone on the server's side too: while they still
    // counted, the busy loop could be the one with the fewest, where a new one rightly goes.
    ASSERT_TRUE(WaitForOpenConnections(server, 1)) << i;
    HttpClient other = server.Connect();
    EXPECT_EQ(MustRequest(other, "GET", "/inline").body, "inline\n") << i;
    EXPECT_EQ(MustRequest(other, "GET", "/work").body, "work\n") << i;
  }
  // Held past the quick bound for certain.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  probe.slowRelease.Open();
  EXPECT_EQ(MustRead(alone).body, "slow\n");
  {
    std::lock_guard lock(probe.threadsMutex);
    ASSERT_EQ(probe.workerThreads.size(), 2u);
    ASSERT_EQ(probe.inlineThreads.size(), 1u);
    EXPECT_NE(probe.workerThreads[0], probe.inlineThreads[0]);
    EXPECT_EQ(probe.workerThreads[1], probe.inlineThreads[0]);
    EXPECT_EQ(probe.slowThread, probe.inlineThreads[0]);
  }
  // The slow handler showed the connection's handlers slow: the next goes to a worker again.
  EXPECT_EQ(MustRequest(alone, "GET", "/work-thread").body, "worker\n");
  std::lock_guard lock(probe.threadsMutex);
  ASSERT_EQ(probe.workerThreads.size(), 3u);
  EXPECT_NE(probe.workerThreads[2], probe.inlineThreads[0]);
}

// Connections that share a loop, and any connection of a server with one I/O thread, hand their
// blocking handlers to the workers.
TEST(ServerLoopsConcurrency, SharedLoopsAndASingleLoopHandHandlersToTheWorkers) {
  for (const unsigned ioThreads : {2u, 1u}) {
    SCOPED_TRACE(ioThreads);
    Probe probe;
    TestServer server(TestRoutes(probe), {.ioThreads = ioThreads, .workerThreads = 1});
    // Placed in turn: with two loops the first and the third share one.
    HttpClient first = server.Connect();
    HttpClient second = server.Connect();
    HttpClient third = server.Connect();
    EXPECT_EQ(MustRequest(third, "GET", "/inline").body, "inline\n");  // all three are in by now
    EXPECT_EQ(MustRequest(first, "GET", "/inline-thread").body, "inline\n");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(MustRequest(first, "GET", "/work-thread").body, "worker\n");
    std::lock_guard lock(probe.threadsMutex);
    ASSERT_EQ(probe.workerThreads.size(), 2u);
    ASSERT_EQ(probe.inlineThreads.size(), 1u);
    EXPECT_NE(probe.workerThreads[0], probe.inlineThreads[0]);
    EXPECT_NE(probe.workerThreads[1], probe.inlineThreads[0]);
  }
}

// Thread layouts of the isolation checks: one I/O thread (were handlers run on it, the other
// connections could not be served at all), and several, where other connections share the slow
// one's I/O thread.
struct Layout {
  const char* name;
  http::ServerOptions options;
};

class ServerIsolationConcurrency : public ::testing::TestWithParam<Layout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, ServerIsolationConcurrency,
                         ::testing::Values(Layout{"OneIoThread", {.ioThreads = 1, .workerThreads = 2}},
                                           Layout{"ThreeIoThreads", {.ioThreads = 3, .workerThreads = 2}}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST_P(ServerIsolationConcurrency, SlowWorkerHandlerDelaysNoOtherConnection) {
  Probe probe;
  TestServer server(TestRoutes(probe), GetParam().options);
  HttpClient slow = server.Connect();
  ASSERT_TRUE(slow.Send(slow.FormatRequest("GET", "/slow")));
  ASSERT_TRUE(probe.slowEntered.Wait());

  // With one I/O thread every connection shares the slow one's; with three the others are placed
  // beside it only once the other loops hold as many.
  for (int i = 0; i < 4; ++i) {
    HttpClient other = server.Connect();
    EXPECT_EQ(MustRequest(other, "GET", "/inline").body, "inline\n") << i;
    EXPECT_EQ(MustRequest(other, "GET", "/work").body, "work\n") << i;
  }
  HttpClient third = server.Connect();
  EXPECT_EQ(MustRequest(third, "GET", "/work").body, "work\n");

  probe.slowRelease.Open();
  EXPECT_EQ(MustRead(slow).body, "slow\n");
}

TEST_P(ServerIsolationConcurrency, SlowReaderDelaysNoOtherConnection) {
  Probe probe;
  TestServer server(TestRoutes(probe), GetParam().options);
  HttpClient reader = server.Connect();
  // 16 MiB cannot sit in the socket buffers, so the server's write stays pending while this client
  // reads nothing.
  ASSERT_TRUE(reader.Send(reader.FormatRequest("GET", "/big")));

  for (int i = 0; i < 4; ++i) {
    HttpClient other = server.Connect();
    for (int j = 0; j < 3; ++j) EXPECT_EQ(MustRequest(other, "GET", "/work").body, "work\n");
    EXPECT_EQ(MustRequest(other, "GET", "/inline").body, "inline\n");
  }

  const HttpResponse r = MustRead(reader);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kBigBody);
  EXPECT_TRUE(r.body == BigBody());
}

TEST(ServerIsolationWorkerConcurrency, SlowReadersHoldNoWorker) {
  // The only worker writes two answers that the sockets cannot take while their clients read
  // nothing: it must hand the rest over and be free for the next request at once.
  Probe probe;
  TestServer server(TestRoutes(probe), {.ioThreads = 2, .workerThreads = 1});
  std::vector<HttpClient> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(server.Connect());
    ASSERT_TRUE(readers.back().Send(readers.back().FormatRequest("GET", "/big")));
  }
  HttpClient other = server.Connect();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MustRequest(other, "GET", "/work").body, "work\n");
  for (auto& reader : readers) {
    const HttpResponse r = MustRead(reader);
    EXPECT_EQ(r.body.size(), kBigBody);
    EXPECT_TRUE(r.body == BigBody());
  }
}

TEST_F(ServerConcurrencyTest, ThreeHundredConcurrentKeepAliveConnections) {
  constexpr int kConnections = 300;
  std::vector<HttpClient> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(server_.Connect());
    ASSERT_TRUE(clients.back().IsOpen()) << i;
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      auto& c = clients[static_cast<std::size_t>(i)];
      ASSERT_TRUE(c.Send(c.FormatRequest("POST", fmt::format("/echo?c={}&r={}", i, round), fmt::format("b{}", i))));
    }
    for (int i = 0; i < kConnections; ++i) {
      const HttpResponse r = MustRead(clients[static_cast<std::size_t>(i)]);
      ASSERT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.Header("X-Query"), fmt::format("c={}&r={}", i, round));
      EXPECT_EQ(r.body, fmt::format("b{}", i));
    }
  }
}

TEST(Listen, PortInUseReportsTheOsError) {
  http::HttpServer first{Router{}};
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  const unsigned short port = first.Port();
  ASSERT_NE(port, 0);

  http::HttpServer second{Router{}};
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto listening = second.Listen(address);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message, fmt::format("listen tcp {}: bind: address already in use", address));
  EXPECT_EQ(second.Port(), 0);

  // ListenAndServe returns the failure instead of serving.
  auto served = http::ListenAndServe(address, Router{});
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
    auto listening = server.Listen(address);
    ASSERT_FALSE(listening) << address;
    EXPECT_EQ(listening.error().message, message);
  }
  auto served = http::ListenAndServe(":abc", Router{});
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "listen tcp: address :abc: invalid port");
}

TEST(Listen, RunNeedsListenAndStopEndsRun) {
  http::HttpServer idle{Router{}};
  auto ran = idle.Run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "http: server is not listening");

  http::HttpServer server{Router{}};
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Stop();  // before run: run returns at once
  EXPECT_TRUE(server.Run());
}

}  // namespace
}  // namespace pellith::test
