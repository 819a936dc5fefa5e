// Quick bundles beside heavy ones through the real binary: with thirty walks that run for seconds
// in flight (deep bundles on a database without the edge index), bundles on new connections are
// answered while every heavy one is still running; the heavy ones take turns on half the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/raw_socket.h"
#include "e2e/service_probes.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deep walks from thirty different starts (the same bundle asked twice at once would be made once).
std::string Deep(int i) { return fmt::format(R"({{"start_id":"dr-{:06}","max_hops":8,"top_k":10}})", i + 1); }
// One level: a lookup of the start and one of its ancestors, a few milliseconds even without the
// index.
constexpr std::string_view kQuick = R"({"start_id":"dr-059990","max_hops":0,"top_k":10})";
constexpr int kHeavy = 30;

std::string Post(std::string_view body) {
  return "POST /decision/bundle HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class QuickBesideHeavyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sharedDir = MakeTempDir("pellith-quick-heavy");
    ASSERT_FALSE(sharedDir.empty());
    sharedDb = sharedDir + "/unindexed.db";
    ASSERT_TRUE(GenerateUnindexedDag(sharedDb, 60000));
  }
  static void TearDownTestSuite() { RemoveTempDir(sharedDir); }

  static inline std::string sharedDir;
  static inline std::string sharedDb;
};

TEST_F(QuickBesideHeavyTest, QuickBundlesOnNewConnectionsAreAnsweredWhileHeavyWalksRun) {
  std::uint16_t adminPort = 0;
  auto service = StartWithAdmin({.dbPath = sharedDb, .extraEnv = {{"PELLITH_BUNDLE_TIMEOUT", "60"}}}, adminPort);
  ASSERT_TRUE(service) << service.error().message;
  const auto workers = AdminMetric(adminPort, "pellith_http_worker_threads");
  ASSERT_TRUE(workers);

  std::vector<RawSocket> heavy;
  for (int i = 0; i < kHeavy; ++i) {
    heavy.push_back(RawSocket::Connect(service->Port()));
    ASSERT_TRUE(heavy.back().IsOpen());
    ASSERT_TRUE(heavy.back().Send(Post(Deep(i))));
  }
  // Once they have all turned heavy, half the workers' number run and the others wait their turn.
  double running = 0;
  double waiting = 0;
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    running = AdminMetric(adminPort, "pellith_http_heavy_jobs{state=\"running\"}").value_or(0);
    waiting = AdminMetric(adminPort, "pellith_http_heavy_jobs{state=\"waiting\"}").value_or(0);
    if (running + waiting == kHeavy) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(running + waiting, kHeavy);
  EXPECT_LE(running, std::max(1.0, *workers / 2));

  // Quick bundles, each on a new connection, one after another and then eight at once.
  for (int i = 0; i < 20; ++i) {
    auto reply = service->Request("POST", "/decision/bundle", kQuick);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto reply = service->Request("POST", "/decision/bundle", kQuick);
        if (reply && reply->status == 200) answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), 80);
  // Not one heavy walk had ended meanwhile: the quick ones did not wait for them.
  for (RawSocket& socket : heavy) {
    socket.ReadFor(0ms);
    EXPECT_EQ(socket.Received(), "");
  }
  // Their clients go; the walks stop, waiting ones included.
  heavy.clear();
  bool idle = false;
  for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline && !idle;) {
    idle = AdminMetric(adminPort, "pellith_http_heavy_jobs{state=\"running\"}") == 0.0 &&
           AdminMetric(adminPort, "pellith_http_heavy_jobs{state=\"waiting\"}") == 0.0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle);
}

}  // namespace
}  // namespace pellith::test
