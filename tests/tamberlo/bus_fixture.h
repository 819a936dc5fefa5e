#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/stderr_capture.h"
#include "tracker_fixture.h"

namespace pellith::test {

inline constexpr auto kMessageWait = std::chrono::milliseconds(5000);
inline constexpr auto kStateWait = std::chrono::seconds(20);

// The exact status text: members in order, metadata left out when `metadata` is empty.
inline std::string StatusJson(std::string_view id, std::string_view phase, std::uint64_t beat, std::int64_t estimated,
                              std::string_view timestamp, std::string_view metadata = "") {
  std::string s = R"({"cluster_id":"pellith-cluster","agent_id":"pellith-decision-agent","operation_id":")";
  s.append(id);
  s.append(R"(","operation_type":"bundle_generation","phase":")");
  s.append(phase);
  s.append(R"(","beat":)");
  s.append(std::to_string(beat));
  s.append(R"(,"estimated_beats":)");
  s.append(std::to_string(estimated));
  s.append(R"(,"timestamp":")");
  s.append(timestamp);
  s.append("\"");
  if (!metadata.empty()) {
    s.append(R"(,"metadata":)");
    s.append(metadata);
  }
  s.append("}");
  return s;
}

// Polls the tracker's connection state until it reads `wanted`, for a bounded time.
inline bool WaitConnected(const TamberloIntegration& tracker, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  while (tracker.Connected() != wanted) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::vector<std::string> Payloads(BusSubscriber& sub, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto msg = sub.Next(kMessageWait);
    if (!msg) break;
    out.push_back(msg->payload);
  }
  return out;
}

// A bus server of the test's own, and a clock that only the test moves. Shared by the test files of
// this directory: a suite's tests may sit in several of them.
class BusConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = NatsServer::Start();
    ASSERT_TRUE(started) << started.error().message;
    server_.emplace(std::move(*started));
  }

  std::unique_ptr<BusSubscriber> Subscribe() {
    auto sub = BusSubscriber::Connect(server_->Url(), kSubject);
    EXPECT_TRUE(sub) << sub.error().message;
    return sub ? std::move(*sub) : nullptr;
  }

  // A tracker on the test's clock, connected to the test's server (its connect lines dropped).
  std::unique_ptr<TamberloIntegration> ConnectedTracker() {
    auto tracker = NewTracker(time_);
    StderrCapture quiet;
    EXPECT_TRUE(tracker->Connect(server_->Url()));
    return tracker;
  }

  // Asserts that nothing reached the subject before a marker the test publishes itself.
  void ExpectNothingBeforeSentinel(BusSubscriber& sub) {
    ASSERT_TRUE(sub.Publish("sentinel"));
    auto msg = sub.Next(kMessageWait);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->payload, "sentinel");
  }

  std::optional<NatsServer> server_;
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
};

}  // namespace pellith::test
