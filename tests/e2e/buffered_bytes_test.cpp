// The budget for buffered request bytes through the real binary, with the budget set small: many
// slow bodies hold no more than the budget (the others' reads wait), a request still waiting for
// room when its body's time limit comes is answered 503 with Retry-After, and once the slow ones
// give their room back a large request is read and answered.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_socket.h"
#include "e2e/service_probes.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBudget = 1u << 20;
constexpr std::size_t kBodyLength = 100'000;  // about a tenth of the budget each
constexpr int kSlowBodies = 40;

std::string Head(std::size_t contentLength) {
  return fmt::format("POST /decision/bundle HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", contentLength);
}

// A bundle request body of exactly `length` bytes: the JSON padded with spaces.
std::string PaddedBundle(std::size_t length) {
  std::string body = R"({"start_id":"S"})";
  body.resize(length, ' ');
  return body;
}

class BufferedBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.CreateDecisionTables(true);
    db_.InsertDecision("S", "Start", "active", "null", "null", "2024-05-01 10:00:00");
    auto started = StartWithAdmin({.dbPath = db_.Path(),
                                   .extraEnv = {{"PELLITH_MAX_BUFFERED_BYTES", std::to_string(kBudget)},
                                                {"PELLITH_HEADER_TIMEOUT", "2"},
                                                {"PELLITH_BODY_TIMEOUT", "2"}}},
                                  adminPort_);
    ASSERT_TRUE(started) << started.error().message;
    service_.emplace(std::move(*started));
  }

  double Buffered() { return AdminMetric(adminPort_, "pellith_http_buffered_bytes").value_or(-1); }

  template <typename Predicate>
  static bool WaitUntil(Predicate predicate) {
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      if (predicate()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool WaitUntilBufferedIs(double bytes) {
    return WaitUntil([&] { return Buffered() == bytes; });
  }

  TempDb db_;
  std::uint16_t adminPort_ = 0;
  std::optional<ServiceProcess> service_;
};

TEST_F(BufferedBytesTest, SlowBodiesWaitWithinTheBudgetThenAre503WithRetryAfter) {
  EXPECT_EQ(AdminMetric(adminPort_, "pellith_http_max_buffered_bytes"), static_cast<double>(kBudget));
  // Each sends its head and a fifth of its body, then a byte every 250 ms: those admitted keep
  // their body's time limit moving, the others wait for room until theirs comes.
  std::vector<RawSocket> slow;
  for (int i = 0; i < kSlowBodies; ++i) {
    RawSocket socket = RawSocket::Connect(service_->Port());
    ASSERT_TRUE(socket.IsOpen());
    ASSERT_TRUE(socket.Send(Head(kBodyLength) + std::string(kBodyLength / 5, ' ')));
    slow.push_back(std::move(socket));
  }
  double mostBuffered = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 3500ms) {
    for (RawSocket& socket : slow) {
      if (socket.IsOpen() && !socket.PeerClosed()) (void)socket.Send(" ");
      socket.ReadFor(0ms);
    }
    mostBuffered = std::max(mostBuffered, Buffered());
    std::this_thread::sleep_for(250ms);
  }
  int refused = 0;
  int waiting = 0;
  for (RawSocket& socket : slow) {
    socket.ReadFor(0ms);
    const int status = StatusOf(socket.Received());
    if (status == 503) {
      ++refused;
      EXPECT_NE(socket.Received().find("\r\nRetry-After: 2\r\n"), std::string::npos) << socket.Received();
      EXPECT_TRUE(socket.PeerClosed());
    } else {
      EXPECT_EQ(status, 0) << socket.Received();
      ++waiting;
    }
  }
  // About ten fit in the budget; the rest could not be admitted within their body's limit.
  EXPECT_GE(refused, kSlowBodies / 2);
  EXPECT_GE(waiting, 1);
  EXPECT_GT(mostBuffered, 0.5 * kBudget);
  EXPECT_LE(mostBuffered, static_cast<double>(kBudget));
  EXPECT_EQ(AdminMetric(adminPort_, "pellith_http_responses_total{listener=\"service\",code=\"503\"}"), refused);
  EXPECT_TRUE(service_->Process().WaitForStderr("PELLITH_MAX_BUFFERED_BYTES", 5s));

  // The slow ones go: their room comes back, and a request larger than a slow one's is read.
  slow.clear();
  ASSERT_TRUE(WaitUntilBufferedIs(0));
  auto reply = service_->Request("POST", "/decision/bundle", PaddedBundle(3 * kBodyLength));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200) << reply->body;
}

TEST_F(BufferedBytesTest, ARequestWaitingForRoomGoesOnOnceRoomIsGivenBack) {
  // Nine hold most of the budget, sending a byte now and then.
  std::vector<RawSocket> holders;
  for (int i = 0; i < 9; ++i) {
    RawSocket socket = RawSocket::Connect(service_->Port());
    ASSERT_TRUE(socket.IsOpen());
    ASSERT_TRUE(socket.Send(Head(kBodyLength) + "x"));
    holders.push_back(std::move(socket));
  }
  ASSERT_TRUE(WaitUntil([&] { return Buffered() > 8.0 * kBodyLength; }));
  // Two bodies' worth do not fit: the request waits whole, unread.
  RawSocket waiter = RawSocket::Connect(service_->Port());
  ASSERT_TRUE(waiter.IsOpen());
  ASSERT_TRUE(waiter.Send(Head(2 * kBodyLength) + PaddedBundle(2 * kBodyLength)));
  for (int i = 0; i < 4; ++i) {
    for (RawSocket& socket : holders) (void)socket.Send(" ");
    waiter.ReadFor(250ms);
  }
  EXPECT_EQ(waiter.Received(), "") << "answered while the budget had no room for it";
  holders.clear();
  waiter.ReadFor(5s);
  EXPECT_EQ(StatusOf(waiter.Received()), 200) << waiter.Received();
}

}  // namespace
}  // namespace pellith::test
