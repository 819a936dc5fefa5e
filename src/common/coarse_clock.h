#pragma once

#include <time.h>

#include <cstdint>
#include <limits>

namespace pellith {

// The coarse monotonic clock in nanoseconds: read from the vDSO without a system call in a few
// nanoseconds, ticking every few milliseconds. Its epoch is that of std::chrono::steady_clock
// (CLOCK_MONOTONIC), so its readings can set steady timers. For deadlines of seconds that are
// checked on hot paths.
inline std::int64_t CoarseNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A deadline that never comes.
inline constexpr std::int64_t kNeverNs = std::numeric_limits<std::int64_t>::max();

}  // namespace pellith
