#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlo/tamberlo.h"

namespace pellith::test {

inline constexpr const char* kClusterID = "pellith-cluster";
inline constexpr const char* kAgentID = "pellith-decision-agent";
inline constexpr const char* kSubject = "tamberlo.decision.pellith-cluster.pellith-decision-agent";

// 2025-08-26T23:35:03Z, beat 58541710 at tempo 2.
inline constexpr std::int64_t kAugust26 = 1756251303;

// Wall and monotonic time that only move when a test moves them; shared with the tracker's clock.
struct FakeTime {
  std::atomic<std::int64_t> wallNanos{kAugust26 * 1'000'000'000LL};
  std::atomic<std::int64_t> monoNanos{1'000'000'000LL};
  std::atomic<std::int32_t> utcOffset{0};

  void SetWallSeconds(std::int64_t s) { wallNanos = s * 1'000'000'000LL; }
  // Both clocks move forward together.
  void Advance(std::chrono::nanoseconds d) {
    wallNanos += d.count();
    monoNanos += d.count();
  }
  // Only the wall clock moves (a clock step); the monotonic clock moves by `elapsed`.
  void StepWall(std::chrono::nanoseconds wallStep, std::chrono::nanoseconds elapsed) {
    wallNanos += wallStep.count();
    monoNanos += elapsed.count();
  }
};

// Whether `line` is one of the captured log messages, exactly.
inline bool ContainsLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool AnyLineStartsWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

inline TamberloClock FakeClock(const std::shared_ptr<FakeTime>& t) {
  TamberloClock c;
  c.wall = [t] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(t->wallNanos.load())); };
  c.monotonic = [t] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t->monoNanos.load())); };
  c.utcOffset = [t](std::chrono::system_clock::time_point) { return t->utcOffset.load(); };
  return c;
}

inline std::unique_ptr<TamberloIntegration> NewTracker(const std::shared_ptr<FakeTime>& t) {
  return NewTamberloIntegration(kClusterID, kAgentID, 2, FakeClock(t));
}

}  // namespace pellith::test
