// What a watchdog learns from the server: Run's call once it serves, and Stalled() telling a loop
// or a worker pool that hangs from one that works.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "test_routes.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

TEST(ServerLiveness, OnServingRunsOnceTheListenersAccept) {
  http::HttpServer server{http::Router{}};
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.ListenAdmin("127.0.0.1:0", http::AdminRouter{}));
  std::promise<bool> accepted;
  std::thread::id servingThread;
  std::thread runner([&] {
    servingThread = std::this_thread::get_id();
    EXPECT_TRUE(server.Run([&] {
      // Both listeners take connections now.
      auto service = HttpClient::Connect("127.0.0.1", server.Port());
      auto admin = HttpClient::Connect("127.0.0.1", server.AdminPort());
      accepted.set_value(service.has_value() && admin.has_value() && servingThread == std::this_thread::get_id());
      server.Stop();
    }));
  });
  auto answer = accepted.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  runner.join();
}

TEST(ServerLiveness, AnIdleServerIsNeverStalled) {
  Probe probe;
  TestServer server(TestRoutes(probe), {.ioThreads = 2, .workerThreads = 2});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(server.Http().Stalled(), "");
    std::this_thread::sleep_for(50ms);
  }
}

// More slow requests than workers: jobs wait and none finishes, which the second look reports; once
// they are let go the server is well again.
TEST(ServerLiveness, WorkersThatFinishNothingWhileJobsWaitAreStalled) {
  Probe probe;
  TestServer server(TestRoutes(probe), {.ioThreads = 1, .workerThreads = 2});
  std::vector<HttpClient> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(server.Connect());
    ASSERT_TRUE(clients.back().Send(clients.back().FormatRequest("GET", "/slow")));
  }
  ASSERT_TRUE(probe.slowEntered.Wait());
  // Both workers hold a request and two wait for them.
  std::string stalled;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stalled.empty() && std::chrono::steady_clock::now() < deadline) {
    stalled = server.Http().Stalled();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stalled, "2 requests wait for a worker and none finished since the last look");
  probe.slowRelease.Open();
  for (auto& c : clients) EXPECT_EQ(MustRead(c).status, 200);
  // Looks are meant to be well apart: the loop gets the time to run the no-op of the one before.
  (void)server.Http().Stalled();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Http().Stalled(), "");
}

TEST(ServerLiveness, AnIoLoopThatRunsNothingIsStalled) {
  Gate entered;
  Gate release;
  http::Router router;
  router.Handle(
      "/hold",
      [&](const http::Request&) {
        entered.Open();
        release.Wait();
        return http::Response{.status = 200, .headers = {}, .body = ""};
      },
      http::Dispatch::kInline);
  TestServer server(std::move(router), {.ioThreads = 1, .workerThreads = 1});
  EXPECT_EQ(server.Http().Stalled(), "");  // posts its no-op, which the loop runs at once
  std::this_thread::sleep_for(50ms);
  HttpClient client = server.Connect();
  ASSERT_TRUE(client.Send(client.FormatRequest("GET", "/hold")));
  ASSERT_TRUE(entered.Wait());
  EXPECT_EQ(server.Http().Stalled(), "");  // the no-op of the look before ran before the hold
  EXPECT_EQ(server.Http().Stalled(), "I/O loop 0 ran nothing since the last look");
  release.Open();
  EXPECT_EQ(MustRead(client).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string stalled = "not looked";
  while (!stalled.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    stalled = server.Http().Stalled();
  }
  EXPECT_EQ(stalled, "");
}

}  // namespace
}  // namespace pellith::test
