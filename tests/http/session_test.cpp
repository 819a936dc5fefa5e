// A session of the service port over real loopback connections: routing (redirects, 404, what a
// handler sees, failing handlers) and where handlers run (the worker pool; the I/O thread for inline
// routes and for a connection alone on its loop), with the isolation between connections that gives.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"
#include "support/http_client.h"
#include "test_routes.h"
#include "test_server.h"

namespace pellith::test {
namespace {

class SessionTest : public ServerTest {};

TEST_F(SessionTest, NonCanonicalPathsRedirectKeepingTheQuery) {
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

TEST_F(SessionTest, PostToADoubleSlashPathIsRedirectedNotServed) {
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

TEST_F(SessionTest, UnknownPathsAnswer404InPlainText) {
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

TEST_F(SessionTest, HandlerSeesMethodPathQueryHeadersAndBody) {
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

TEST_F(SessionTest, AbsoluteFormTargetIsRoutedByItsPath) {
  HttpClient client = server_.Connect();
  const HttpResponse r = MustRequest(client, "GET", "http://example.com/echo?z=9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Path"), "/echo");
  EXPECT_EQ(r.Header("X-Query"), "z=9");
}

TEST_F(SessionTest, ThrowingHandlerAnswers500AndKeepsTheConnection) {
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

}  // namespace
}  // namespace pellith::test
