#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/stderr_capture.h"
#include "tamberlo/bus_holder.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using json::Object;

TEST_F(BusConcurrencyTest, CloseWithoutConnectionDoesNothing) {
  auto tracker = NewTracker(time_);
  StderrCapture capture;
  tracker->Close();
  EXPECT_EQ(capture.Text(), "");
}

// Once closed, the tracker has no connection: operations are kept and logged, nothing is published
// and no status line appears. Close logs the disconnect line once.
TEST_F(BusConcurrencyTest, CloseLogsDisconnectAndLeavesNothingPublished) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = ConnectedTracker();
  std::vector<std::string> messages;
  {
    StderrCapture capture;
    tracker->Close();
    tracker->Close();
    ASSERT_TRUE(tracker->StartDecisionOperation("after-close", kOperationBundleGeneration, 2, Object{{"a", 1}}));
    ASSERT_TRUE(tracker->UpdateDecisionPhase("after-close", phase::kScoring));
    ASSERT_TRUE(tracker->CompleteDecisionOperation("after-close", true, std::nullopt));
    messages = capture.LogMessages();
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "🔌 Disconnected from TAMBERLO infrastructure",
                          "📊 Started bundle_generation operation after-close at beat 58541710 (estimated: 2 beats)",
                          "🔄 Updated decision after-close to phase scoring",
                          "✅ Completed decision after-close - Success: true (took 0 beats, 0ms)",
                      }));
  EXPECT_FALSE(AnyLineStartsWith(messages, "📡"));
  EXPECT_FALSE(tracker->Connected());
  ExpectNothingBeforeSentinel(*sub);
}

// A failed Connect leaves the connection the holder had in place.
TEST(BusHolder, FailedConnectKeepsTheCurrentConnection) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server) << server.error().message;
  auto sub = BusSubscriber::Connect(server->Url(), kSubject);
  ASSERT_TRUE(sub) << sub.error().message;
  BusHolder holder;
  StderrCapture quiet;
  ASSERT_TRUE(holder.Connect(server->Url(), {}));
  const std::uint16_t dead = FreeLoopbackPort();
  ASSERT_NE(dead, 0);
  ASSERT_FALSE(holder.Connect("nats://127.0.0.1:" + std::to_string(dead), {}));
  EXPECT_TRUE(holder.Connected());
  {
    const BusHolder::Lease bus(holder);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(bus->Publish(kSubject, "still here"));
  }
  auto msg = (*sub)->Next(kMessageWait);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload, "still here");
  holder.Close();
}

// Publishers lease the connection while Connect replaces it and Close closes it under them, round
// after round. A lease never reaches a freed connection (run under AddressSanitizer or
// ThreadSanitizer to see one that did), and a publish fails, if at all, as on a closed connection.
TEST(BusHolderConcurrency, LeasesOutliveReplacedAndClosedConnections) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server) << server.error().message;
  BusHolder holder;
  StderrCapture quiet;
  std::atomic<bool> done{false};
  std::atomic<int> published{0};
  std::atomic<int> otherFailures{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      while (!done.load()) {
        const BusHolder::Lease bus(holder);
        if (!bus) {
          std::this_thread::yield();
          continue;
        }
        // Held for a while, so that Connect and Close replace the connection under most leases.
        for (int i = 0; i < 2; ++i) {
          (void)bus->Up();
          if (auto sent = bus->Publish(kSubject, "leased"); sent) {
            published.fetch_add(1);
          } else if (sent.error().message != "nats: connection closed") {
            otherFailures.fetch_add(1);
          }
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      }
    });
  }
  int failedConnects = 0;
  for (int round = 0; round < 10; ++round) {
    if (!holder.Connect(server->Url(), {})) ++failedConnects;
    if (!holder.Connect(server->Url(), {})) ++failedConnects;  // in place of the one just made
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    holder.Close();
  }
  done = true;
  for (auto& t : publishers) t.join();
  EXPECT_EQ(failedConnects, 0);
  EXPECT_GT(published.load(), 0);
  EXPECT_EQ(otherFailures.load(), 0);
  EXPECT_FALSE(holder.Connected());
}

}  // namespace
}  // namespace pellith::test
