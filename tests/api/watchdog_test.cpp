#include "api/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/notify_socket.h"
#include "support/stderr_capture.h"

namespace pellith {
namespace {

using namespace std::chrono_literals;

class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// While the only I/O loop runs a handler that does not return, systemd hears nothing; once it
// returns, the pings come back. Both turns are logged once.
TEST(ServiceWatchdog, StopsTellingSystemdWhileTheServerIsStuck) {
  auto manager = test::NotifySocket::Open();
  ASSERT_TRUE(manager) << manager.error().message;
  auto notifier = SystemdNotifier::FromEnvironment([&](const char* name) -> const char* {
    return std::string_view(name) == "NOTIFY_SOCKET" ? manager->Address().c_str() : nullptr;
  });
  ASSERT_TRUE(notifier) << notifier.error().message;

  Latch entered;
  Latch release;
  http::Router router;
  router.Handle(
      "/hold",
      [&](const http::Request&) {
        entered.Open();
        release.Wait();
        return http::Response{.status = 200, .headers = {}, .body = ""};
      },
      http::Dispatch::kInline);
  http::HttpServer server(std::move(router), {.ioThreads = 1, .workerThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread runner([&] { (void)server.Run(); });

  test::StderrCapture capture;
  {
    ServiceWatchdog watchdog(server, *notifier, 200ms);  // a look every 100 ms
    EXPECT_TRUE(manager->WaitFor("WATCHDOG=1", 5s));
    EXPECT_TRUE(manager->WaitFor("WATCHDOG=1", 5s));

    auto client = test::HttpClient::Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(client->Send(client->FormatRequest("GET", "/hold")));
    entered.Wait();
    // The looks made before the hold show it only from the next one on: at most two more pings,
    // then silence for several looks.
    for (int i = 0; i < 5 && manager->Next(250ms); ++i) {
    }
    EXPECT_EQ(manager->Next(500ms), std::nullopt);

    release.Open();
    auto reply = client->ReadResponse();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(manager->WaitFor("WATCHDOG=1", 5s));
  }
  server.Stop();
  runner.join();
  const auto lines = capture.LogMessages();
  int stalls = 0;
  int recoveries = 0;
  for (const auto& line : lines) {
    if (line ==
        "⚠️ The service makes no progress (I/O loop 0 ran nothing since the last look): no longer telling "
        "systemd it lives") {
      ++stalls;
    }
    if (line == "✅ The service makes progress again: telling systemd it lives") ++recoveries;
  }
  EXPECT_EQ(stalls, 1) << capture.Text();
  EXPECT_EQ(recoveries, 1) << capture.Text();
}

}  // namespace
}  // namespace pellith
