// A walk that would run for seconds (a deep bundle on a database without the edge index) through the
// real binary: stopped by its deadline with 503 "bundle deadline exceeded", or stopped once its
// client has gone; either way the CPU is back to idle within a second and the next bundle is fast.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/service_probes.h"
#include "support/http_client.h"
#include "support/process.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDeep = R"({"start_id":"dr-000001","max_hops":8,"top_k":10})";
// Near the end of the dag: few ancestors, a quick walk even without the index.
constexpr std::string_view kQuick = R"({"start_id":"dr-059990","max_hops":2,"top_k":10})";

class RunawayWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sharedDir = MakeTempDir("pellith-runaway");
    ASSERT_FALSE(sharedDir.empty());
    sharedDb = sharedDir + "/unindexed.db";
    ASSERT_TRUE(GenerateUnindexedDag(sharedDb, 60000));
  }
  static void TearDownTestSuite() { RemoveTempDir(sharedDir); }

  Result<ServiceProcess> Start(std::string bundleTimeout) {
    return StartWithAdmin({.dbPath = sharedDb, .extraEnv = {{"PELLITH_BUNDLE_TIMEOUT", std::move(bundleTimeout)}}},
                          adminPort_);
  }

  // CPU the service uses over `window`, starting `after` from now.
  static double CpuOver(ServiceProcess& service, Clock::duration after, Clock::duration window) {
    std::this_thread::sleep_for(after);
    const double before = CpuSeconds(service.Process().Pid());
    std::this_thread::sleep_for(window);
    return CpuSeconds(service.Process().Pid()) - before;
  }

  // How long a quick bundle takes, with its status.
  static std::pair<int, Clock::duration> QuickBundle(ServiceProcess& service) {
    const auto start = Clock::now();
    auto reply = service.Request("POST", "/decision/bundle", kQuick);
    return {reply ? reply->status : 0, Clock::now() - start};
  }

  static inline std::string sharedDir;
  static inline std::string sharedDb;
  std::uint16_t adminPort_ = 0;
};

TEST_F(RunawayWalkTest, TheDeadlineStopsTheWalkWith503) {
  auto service = Start("1");
  ASSERT_TRUE(service) << service.error().message;
  const auto start = Clock::now();
  auto reply = service->Request("POST", "/decision/bundle", kDeep);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "bundle deadline exceeded\n");
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 5s) << "the walk went on past its deadline";
  const double cpu = CpuOver(*service, 0ms, 1s);
  EXPECT_LT(cpu, 0.2) << "the walk still runs";
  const auto [quickStatus, quickTook] = QuickBundle(*service);
  EXPECT_EQ(quickStatus, 200);
  EXPECT_LT(quickTook, 2s);
  EXPECT_EQ(AdminMetric(adminPort_, "pellith_bundle_requests_total{code=\"503\"}"), 1.0);
  EXPECT_TRUE(service->Process().WaitForStderr("⚠️ Answered 503 to bundle-", 5s));
  EXPECT_TRUE(service->Process().WaitForStderr(": bundle deadline exceeded", 5s));
  auto operations = service->Request("GET", "/tamberlo/operations");
  ASSERT_TRUE(operations);
  EXPECT_EQ(operations->body, "null\n");
  PrintFigures("RunawayWalk.Deadline", fmt::format("deadline_ms=1000 answered_503_ms={} cpu_next_second_s={:.3f} "
                                                   "next_bundle_ms={}",
                                                   Millis(took), cpu, Millis(quickTook)));
}

TEST_F(RunawayWalkTest, AClientThatGoesStopsTheWalk) {
  auto service = Start("0");  // no deadline: only the client's going stops it
  ASSERT_TRUE(service) << service.error().message;
  const double idleBefore = CpuOver(*service, 0ms, 500ms);
  auto client = service->Connect();
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(client->Send(client->FormatRequest("POST", "/decision/bundle", kDeep)));
  // The walk runs: the service is busy.
  const double busy = CpuOver(*service, 300ms, 500ms);
  EXPECT_GT(busy, 0.2) << "the walk did not run";
  client->Close();
  const double cpuFirst = CpuOver(*service, 0ms, 1s);
  const double cpuSecond = CpuOver(*service, 0ms, 1s);
  EXPECT_LT(cpuSecond, 0.1) << "the walk still runs a second after its client left";
  EXPECT_LT(cpuFirst, 0.3) << "the walk went on after its client left";
  // Stopped at its next store read and completed as failed; nothing was answered.
  EXPECT_TRUE(service->Process().WaitForStderr("- Success: false", 5s));
  auto operations = service->Request("GET", "/tamberlo/operations");
  ASSERT_TRUE(operations);
  EXPECT_EQ(operations->body, "null\n");
  EXPECT_EQ(AdminMetric(adminPort_, "pellith_bundle_requests_total{code=\"499\"}"), 1.0);
  const auto [quickStatus, quickTook] = QuickBundle(*service);
  EXPECT_EQ(quickStatus, 200);
  EXPECT_LT(quickTook, 2s);
  PrintFigures("RunawayWalk.ClientGone",
               fmt::format("cpu_while_walking_s_per_s={:.2f} cpu_first_second_after_s={:.3f} "
                           "cpu_second_second_after_s={:.3f} next_bundle_ms={} cpu_idle_before_s_per_s={:.2f}",
                           busy / 0.5, cpuFirst, cpuSecond, Millis(quickTook), idleBefore / 0.5));
}

}  // namespace
}  // namespace pellith::test
