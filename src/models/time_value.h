#pragma once

#include <chrono>
#include <cstdint>

namespace pellith {

// A point in time as the process saw it: the wall clock, the local zone's offset at that instant,
// and a monotonic reading so that elapsed time survives wall-clock steps.
struct TimeValue {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  std::int32_t utcOffsetSeconds = 0;
};

}  // namespace pellith
