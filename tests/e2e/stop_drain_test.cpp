// A stop signal while bundles are in flight, through the real binary: the service stops accepting,
// closes its idle keep-alive connections at once, answers every bundle in flight (each answer
// closing its connection), then prints the shutdown line and exits 0. A second signal exits at
// once; with nothing in flight the exit is as prompt as ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_probes.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// About two seconds of walking without the edge index (more under the sanitizers).
constexpr std::string_view kSlow = R"({"start_id":"dr-000001","max_hops":5,"top_k":10})";
// Several seconds of walking.
constexpr std::string_view kEndless = R"({"start_id":"dr-000001","max_hops":8,"top_k":10})";
constexpr int kInFlight = 3;

struct Answer {
  int status = 0;
  std::string body;
  std::string connection;
  bool closedAfter = false;
};

class StopDrainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sharedDir = MakeTempDir("pellith-drain");
    ASSERT_FALSE(sharedDir.empty());
    sharedDb = sharedDir + "/unindexed.db";
    ASSERT_TRUE(GenerateUnindexedDag(sharedDb, 60000));
  }
  static void TearDownTestSuite() { RemoveTempDir(sharedDir); }

  static Result<ServiceProcess> Start(EnvChanges env = {}) {
    return ServiceProcess::Start({.dbPath = sharedDb, .extraEnv = std::move(env)});
  }

  // Starts `n` requests of `body`, each on its own connection, answered on threads of their own.
  static std::vector<std::thread> SendAll(ServiceProcess& service, std::string_view body, std::vector<Answer>& out) {
    out.assign(kInFlight, Answer{});
    std::vector<std::thread> threads;
    for (int i = 0; i < kInFlight; ++i) {
      threads.emplace_back([&service, body, &out, i] {
        auto client = service.Connect();
        if (!client) return;
        auto reply = client->Request("POST", "/decision/bundle", body);
        if (!reply) return;
        out[i] = Answer{reply->status, reply->body, reply->Header("Connection"), client->WaitForClose()};
      });
    }
    return threads;
  }

  static inline std::string sharedDir;
  static inline std::string sharedDb;
};

TEST_F(StopDrainTest, SigtermAnswersEveryBundleInFlight) {
  auto service = Start({{"PELLITH_DRAIN_TIMEOUT", "30"}});
  ASSERT_TRUE(service) << service.error().message;
  // The answer every request must get, taken before.
  const auto single = Clock::now();
  auto expected = service->Request("POST", "/decision/bundle", kSlow);
  const auto singleTook = Clock::now() - single;
  ASSERT_TRUE(expected && expected->status == 200);
  auto idle = service->Connect();
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->Request("GET", "/tamberlo/metrics")->status, 200);

  std::vector<Answer> answers;
  auto threads = SendAll(*service, kSlow, answers);
  std::this_thread::sleep_for(300ms);
  const auto signalled = Clock::now();
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  // The idle keep-alive connection is closed at once, while the bundles still run.
  EXPECT_TRUE(idle->WaitForClose());
  const auto idleClosed = Clock::now() - signalled;
  EXPECT_LT(idleClosed, singleTook / 2 + 200ms);
  // No connection is accepted any more.
  EXPECT_FALSE(LoopbackPortAccepts(service->Port()));
  EXPECT_EQ(service->Process().WaitExit(60s), 0);
  const auto exited = Clock::now() - signalled;
  for (auto& t : threads) t.join();
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(NormaliseBundle(a.body), NormaliseBundle(expected->body));
    EXPECT_EQ(a.connection, "close");
    EXPECT_TRUE(a.closedAfter);
  }
  EXPECT_TRUE(service->Process().StdoutText().ends_with("\n🛑 Shutting down PELLITH Decision Agent...\n"));
  const auto messages = service->LogMessages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      fmt::format("🔄 Stopping: answering {} requests in flight first (up to 30 s)", kInFlight)),
            messages.end())
      << service->Process().StderrText();
  PrintFigures(
      "StopDrain.SigtermWithBundlesInFlight",
      fmt::format("in_flight={} answered_200={} one_bundle_ms={} idle_closed_ms={} exit_ms={} status=0", kInFlight,
                  std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 200; }),
                  Millis(singleTook), Millis(idleClosed), Millis(exited)));
}

TEST_F(StopDrainTest, ASecondSignalExitsAtOnce) {
  auto service = Start();
  ASSERT_TRUE(service) << service.error().message;
  std::vector<Answer> answers;
  auto threads = SendAll(*service, kEndless, answers);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service->Process().Running()) << "the first signal did not wait for the bundles";
  const auto second = Clock::now();
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  const auto exited = Clock::now() - second;
  EXPECT_LT(exited, 2s);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(service->Process().WaitForStderr(
      fmt::format("⚠️ Second stop signal: exiting at once, {} requests in flight cut off", kInFlight), 1s))
      << service->Process().StderrText();
  PrintFigures("StopDrain.SecondSignal",
               fmt::format("in_flight={} exit_after_second_ms={}", kInFlight, Millis(exited)));
}

TEST_F(StopDrainTest, WithNothingInFlightTheExitIsPrompt) {
  auto service = Start();
  ASSERT_TRUE(service) << service.error().message;
  auto idle = service->Connect();
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->Request("POST", "/decision/bundle", R"({"start_id":"dr-059990","max_hops":1})")->status, 200);
  const auto signalled = Clock::now();
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  const auto exited = Clock::now() - signalled;
  EXPECT_LT(exited, 1s);
  EXPECT_EQ(service->Process().StderrText().find("Stopping: answering"), std::string::npos);
  PrintFigures("StopDrain.NothingInFlight", fmt::format("exit_ms={}", Millis(exited)));
}

}  // namespace
}  // namespace pellith::test
