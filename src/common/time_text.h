#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "models/time_value.h"

namespace pellith {

// A wall time as its RFC 3339 text spells it: the fields of the date and time at the offset.
struct WallTimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::int32_t offsetSeconds = 0;
};

// Appends `t` as FormatRfc3339 writes an instant: at least four digits of year, "-" before a
// negative one; the fraction only with `withFraction`.
void AppendRfc3339(std::string& out, const WallTimeFields& t, bool withFraction);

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
