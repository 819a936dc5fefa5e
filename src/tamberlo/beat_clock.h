#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/time_text.h"

namespace pellith {

// The clocks the tracker reads. Beats and status times come from the wall clock, elapsed time from
// the monotonic one, so a wall-clock step never distorts a duration. Tests replace them; every
// member must be safe to call from any thread.
struct TamberloClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // Offset of the process's local zone from UTC at an instant, in seconds.
  std::function<std::int32_t(std::chrono::system_clock::time_point)> utcOffset = LocalOffsetSeconds;
};

// The beat at a Unix time in whole seconds: seconds * (tempo / 60) in double arithmetic, truncated
// toward zero and converted to unsigned 64 bits the way a hardware conversion of a value of 2^63 or
// more does it (2^63 subtracted first, then the top bit set).
std::uint64_t BeatAt(std::int64_t unixSeconds, std::int64_t tempo);

}  // namespace pellith
