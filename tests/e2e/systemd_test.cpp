// The service under a service manager of the test's own (NOTIFY_SOCKET): READY=1 once both
// listeners accept, WATCHDOG=1 at half the watchdog timeout, STOPPING=1 at a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e/service_fixture.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.CreateDecisionTables();
    auto manager = NotifySocket::Open();
    ASSERT_TRUE(manager) << manager.error().message;
    manager_.emplace(std::move(*manager));
  }

  Result<ServiceProcess> Start(EnvChanges env) {
    env.emplace_back("NOTIFY_SOCKET", manager_->Address());
    env.emplace_back("PELLITH_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort_));
    return ServiceProcess::Start({.dbPath = db_.Path(), .extraEnv = env, .waitUntilServing = false});
  }

  TempDb db_;
  std::optional<NotifySocket> manager_;
  std::uint16_t adminPort_ = FreeLoopbackPort();
};

TEST_F(SystemdTest, ReadyOnceBothListenersAcceptAndStoppingAtTheStop) {
  auto service = Start({});
  ASSERT_TRUE(service) << service.error().message;
  const auto ready = manager_->Next(20s);
  ASSERT_EQ(ready, "READY=1") << service->Process().StderrText();
  // Nothing more to wait for: both ports answer at once.
  EXPECT_TRUE(LoopbackPortAccepts(service->Port()));
  EXPECT_TRUE(LoopbackPortAccepts(adminPort_));
  auto reply = service->Request("GET", "/tamberlo/operations");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  // The banner came before; the listening line was written before too (its writer thread may put
  // it out a moment later).
  EXPECT_NE(service->Process().StdoutText().find("GET  /tamberlo/operations"), std::string::npos);
  EXPECT_TRUE(service->Process().WaitForStderr("✅ Listening for the API on", 5s));
  // No watchdog was asked for.
  EXPECT_EQ(manager_->Next(300ms), std::nullopt);

  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(manager_->Next(10s), "STOPPING=1");
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
}

TEST_F(SystemdTest, TheWatchdogIsToldAtHalfItsTimeout) {
  auto service = Start({{"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_EQ(manager_->Next(20s), "READY=1") << service->Process().StderrText();
  const auto start = Clock::now();
  int pings = 0;
  while (pings < 5) {
    const auto next = manager_->Next(2s);
    ASSERT_EQ(next, "WATCHDOG=1") << "after " << pings << " pings";
    ++pings;
  }
  const auto took = Clock::now() - start;
  // The first at once, then one every 200 ms: some 800 ms for five. Loosely: it is neither a burst
  // nor one per timeout.
  EXPECT_GE(took, 500ms);
  EXPECT_LE(took, 4000ms);
}

TEST_F(SystemdTest, AWatchdogForAnotherProcessIsNotServed) {
  auto service = Start({{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_EQ(manager_->Next(20s), "READY=1") << service->Process().StderrText();
  EXPECT_EQ(manager_->Next(600ms), std::nullopt);
}

TEST_F(SystemdTest, WithoutNotifySocketNothingChanges) {
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .extraEnv = {{"NOTIFY_SOCKET", std::nullopt}}});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(manager_->Next(300ms), std::nullopt);
  EXPECT_EQ(service->Process().StderrText().find("systemd"), std::string::npos);
}

}  // namespace
}  // namespace pellith::test
