#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "models/time_value.h"

namespace pellith {

// RFC 3339 text of an instant shown at a fixed offset from UTC. With `withFraction`, up to nine
// fractional digits follow the seconds, trailing zeros dropped (none at all for a whole second).
// A zero offset is written "Z", any other as +hh:mm or -hh:mm (more digits of hours when the
// offset reaches 100 hours, as a stored text's unchecked offset can).
std::string FormatRfc3339(std::chrono::sys_time<std::chrono::nanoseconds> instant, std::int32_t offsetSeconds,
                          bool withFraction);

// The current time in UTC to the second, e.g. 2025-08-26T23:35:03Z.
std::string NowRfc3339Utc();

// The offset of the process's local zone from UTC at that instant, in seconds.
std::int32_t LocalOffsetSeconds(std::chrono::system_clock::time_point instant);

// The current wall time, local offset and monotonic reading.
TimeValue NowTimeValue();

}  // namespace pellith
