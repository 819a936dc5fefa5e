// The tracker against a bus server that completes the handshake and then stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/stalling_nats_server.h"
#include "support/stderr_capture.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

std::int64_t NowNs() { return steady_clock::now().time_since_epoch().count(); }

// The longest call a thread has made so far, the one still in progress included, so that a call that
// never returns shows as one that has lasted until the test looked.
class CallTimer {
 public:
  void Begin() { startNs_.store(NowNs()); }
  void End() {
    const std::int64_t took = NowNs() - startNs_.exchange(0);
    if (took > longestNs_.load()) longestNs_.store(took);
  }
  nanoseconds Longest() const {
    const std::int64_t start = startNs_.load();
    return nanoseconds(std::max(longestNs_.load(), start == 0 ? 0 : NowNs() - start));
  }

 private:
  std::atomic<std::int64_t> startNs_{0};
  std::atomic<std::int64_t> longestNs_{0};
};

nanoseconds LongestOf(std::span<const CallTimer> timers) {
  nanoseconds longest{0};
  for (const auto& t : timers) longest = std::max(longest, t.Longest());
  return longest;
}

// Eight publishers run operations while the server stalls. A write that cannot progress for the
// deadline is a lost connection, so no call into the tracker waits much longer than that; the
// connection state is read at once throughout; the client reconnects (to the same stalled server),
// holds statuses up to its buffer and then refuses them; Close returns within its bound.
TEST(BusStallConcurrency, StalledServerHoldsNoCallerPastTheWriteDeadline) {
  auto server = StallingNatsServer::Start();
  ASSERT_TRUE(server) << server.error().message;
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  StderrCapture capture;
  ASSERT_TRUE(tracker->Connect((*server)->Url()));
  ASSERT_TRUE(tracker->Connected());

  // About 2 KB a status, so the client's buffers and then its 8 MiB reconnect buffer fill quickly.
  const json::Object data{{"pad", std::string(2000, 'p')}};
  constexpr auto kRun = seconds(7);
  constexpr int kPublishers = 8;
  std::vector<CallTimer> calls(kPublishers + 1);  // the last one times the connection-state reader
  std::atomic<int> operations{0};
  std::atomic<bool> readDisconnected{false};
  std::vector<std::thread> threads;
  const auto end = steady_clock::now() + kRun;
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100'000 && steady_clock::now() < end; ++i) {
        const std::string id = "stall-" + std::to_string(t) + "-" + std::to_string(i);
        auto& timer = calls[static_cast<std::size_t>(t)];
        timer.Begin();
        (void)tracker->StartDecisionOperation(id, kOperationBundleGeneration, 1, data);
        timer.End();
        timer.Begin();
        (void)tracker->UpdateDecisionPhase(id, phase::kScoring);
        timer.End();
        timer.Begin();
        (void)tracker->CompleteDecisionOperation(id, true, std::nullopt);
        timer.End();
        operations.fetch_add(1);
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  threads.emplace_back([&] {
    auto& timer = calls.back();
    while (steady_clock::now() < end) {
      timer.Begin();
      const bool connected = tracker->Connected();
      const bool metricsConnected = tracker->GetDecisionMetrics().at("connected") == json::Value(true);
      timer.End();
      if (!connected && !metricsConnected) readDisconnected = true;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::this_thread::sleep_for(kRun + milliseconds(100));
  const nanoseconds longestPublish = LongestOf(std::span<const CallTimer>(calls).first(kPublishers));
  const nanoseconds longestRead = calls.back().Longest();

  // Close runs beside the test, so a Close that hangs fails the test instead of blocking it.
  std::atomic<bool> closed{false};
  const auto closeStart = steady_clock::now();
  threads.emplace_back([&] {
    tracker->Close();
    closed = true;
  });
  while (!closed && steady_clock::now() - closeStart < kBusCloseBound + seconds(2)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto closeTook = steady_clock::now() - closeStart;
  const int handshakes = (*server)->Handshakes();
  server->reset();  // ends every stalled write, so whatever still waits on one comes back
  for (auto& t : threads) t.join();

  EXPECT_GT(operations.load(), 100);
  EXPECT_TRUE(readDisconnected) << "the tracker never read the stalled connection as lost";
  // Generous windows: before write deadlines a stalled server held every caller for good.
  EXPECT_LT(longestPublish, kBusWriteDeadline + milliseconds(1500));
  EXPECT_LT(longestRead, milliseconds(500));
  EXPECT_LT(closeTook, kBusCloseBound + milliseconds(1000));
  EXPECT_GE(handshakes, 2) << "the client did not try the server again";

  const auto messages = capture.LogMessages();
  EXPECT_TRUE(ContainsLine(
      messages, "⚠️ Lost connection to TAMBERLO infrastructure: writes to the server made no progress for 2s"))
      << capture.Text().substr(0, 4000);
  EXPECT_TRUE(ContainsLine(
      messages,
      "⚠️ Failed to emit decision status: failed to publish status: nats: outbound buffer limit exceeded"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "🔌 Disconnected from TAMBERLO infrastructure");
  const BusCounters counters = tracker->GetBusCounters();
  EXPECT_GE(counters.disconnects, 1u);
  EXPECT_GT(counters.publishFailures, 0u);
}

}  // namespace
}  // namespace pellith::test
