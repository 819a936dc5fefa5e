#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "tracker_fixture.h"

namespace pellith::test {
namespace {

struct BeatCase {
  std::int64_t unixSeconds;
  std::uint64_t beat;
};

// At tempo 2 the beat is the Unix time in seconds divided by 30, rounded down.
TEST(BeatClock, AtTempoTwoIsUnixSecondsOverThirty) {
  const BeatCase cases[] = {
      {0, 0},
      {29, 0},
      {30, 1},
      {59, 1},
      {60, 2},
      {kAugust26, 58541710},
      {kAugust26 - 3, 58541710},  // 23:35:00, an exact multiple of 30
      {kAugust26 - 4, 58541709},
      {4102444800, 136748160},  // 2100-01-01
  };
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  for (const auto& c : cases) {
    time->SetWallSeconds(c.unixSeconds);
    EXPECT_EQ(tracker->GetCurrentBeat(), c.beat) << "at " << c.unixSeconds;
  }
}

// The double arithmetic must agree with the integer rule at every second, boundaries included.
TEST(BeatClock, DoubleArithmeticMatchesIntegerRuleAroundNow) {
  for (std::int64_t s = kAugust26 - 100'000; s <= kAugust26 + 100'000; ++s) {
    ASSERT_EQ(BeatAt(s, 2), static_cast<std::uint64_t>(s / 30)) << "at " << s;
  }
}

// Only whole seconds count: a fraction just below the next beat still reads the current one.
TEST(BeatClock, UsesWholeSecondsOfTheWallClock) {
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  time->wallNanos = 59'999'999'999LL;  // 59.999999999 s
  EXPECT_EQ(tracker->GetCurrentBeat(), 1u);
  time->wallNanos = 60'000'000'000LL;
  EXPECT_EQ(tracker->GetCurrentBeat(), 2u);
}

// Values of 2^63 and above: 2^63 is subtracted, the rest converted, and the top bit set; a value
// beyond the unsigned range gives the conversion's indefinite result with the top bit set.
TEST(BeatClock, ConvertsValuesFromTwoToTheSixtyThreeUp) {
  constexpr std::int64_t kTempo = 60LL << 33;  // 2^33 beats per second
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  const BeatCase cases[] = {
      {(1LL << 30) - 1, (std::uint64_t{1} << 63) - (std::uint64_t{1} << 33)},  // just below 2^63
      {1LL << 30, kTop},                                                       // exactly 2^63
      {(1LL << 30) + 1, kTop + (std::uint64_t{1} << 33)},
      {3LL << 29, kTop | (std::uint64_t{1} << 62)},  // 1.5 * 2^63
      {1LL << 31, kTop},                             // 2^64: out of range
  };
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTamberloIntegration(kClusterID, kAgentID, kTempo, FakeClock(time));
  for (const auto& c : cases) {
    time->SetWallSeconds(c.unixSeconds);
    EXPECT_EQ(tracker->GetCurrentBeat(), c.beat) << "at " << c.unixSeconds;
    EXPECT_EQ(BeatAt(c.unixSeconds, kTempo), c.beat) << "at " << c.unixSeconds;
  }
}

TEST(BeatClock, RealClockByDefault) {
  auto tracker = NewTamberloIntegration(kClusterID, kAgentID, 2);
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::uint64_t beat = tracker->GetCurrentBeat();
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_GE(beat, static_cast<std::uint64_t>(before.time_since_epoch().count() / 30));
  EXPECT_LE(beat, static_cast<std::uint64_t>(after.time_since_epoch().count() / 30));
}

}  // namespace
}  // namespace pellith::test
