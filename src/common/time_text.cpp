/*
 * Writes wall times as RFC 3339 text and reads the system clocks. FormatRfc3339 shifts an instant
 * by its offset, splits it into calendar and clock fields and passes them to AppendRfc3339, which
 * does the writing and appends to whatever the output already holds.
 */
#include "common/time_text.h"

#include <time.h>

#include <cstdlib>

namespace pellith {

namespace {

void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  // A negative value is written as 0, and the do-while gives 0 its one digit.
  std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

void AppendRfc3339(std::string& out, const WallTimeFields& t, bool withFraction) {
  if (t.year < 0) out.push_back('-');
  const int year = std::abs(t.year);
  // A longer year goes straight to out while buf is still empty; the lambda below would keep only
  // its low four digits.
  if (year > 9999) AppendDigits(out, year, 4);
  // Every other field but an offset of 100 hours or more has a fixed width, so the text is put
  // together in place, digit by digit.
  char buf[48];
  char* p = buf;
  const auto digits = [&p](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
  };
  if (year <= 9999) digits(static_cast<unsigned>(year), 4);
  *p++ = '-';
  digits(static_cast<unsigned>(t.month), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(t.day), 2);
  *p++ = 'T';
  digits(static_cast<unsigned>(t.hour), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(t.minute), 2);
  *p++ = ':';
  digits(static_cast<unsigned>(t.second), 2);
  if (withFraction && t.nanos != 0) {
    auto frac = static_cast<unsigned>(t.nanos);
    int width = 9;
    // Each trailing zero dropped takes one place off the width, so leading zeros survive: 50000000
    // ns ends as 5 at width 2, written ".05". The loop ends only because nanos is not 0.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *p++ = '.';
    digits(frac, width);
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
    out.append(buf, p);
    return;
  }
  // Seconds beyond a whole minute are dropped: -19830 gives 330 minutes, written "-05:30".
  const std::int32_t minutes = std::abs(t.offsetSeconds) / 60;
  *p++ = t.offsetSeconds < 0 ? '-' : '+';
  out.append(buf, p);
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

std::string FormatRfc3339(std::chrono::sys_time<std::chrono::nanoseconds> instant, std::int32_t offsetSeconds,
                          bool withFraction) {
  using namespace std::chrono;
  const auto shifted = instant + seconds(offsetSeconds);
  // floor goes to the earlier day even before 1970, so the time of day is never negative: one
  // second before the epoch is 1969-12-31 at 23:59:59.
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(shifted - day)};
  const WallTimeFields fields{
      .year = static_cast<int>(ymd.year()),
      .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
      .day = static_cast<int>(static_cast<unsigned>(ymd.day())),
      .hour = static_cast<int>(hms.hours().count()),
      .minute = static_cast<int>(hms.minutes().count()),
      .second = static_cast<int>(hms.seconds().count()),
      .nanos = static_cast<std::int32_t>(hms.subseconds().count()),
      .offsetSeconds = offsetSeconds,
  };
  std::string out;
  out.reserve(36);
  AppendRfc3339(out, fields, withFraction);
  return out;
}

std::string NowRfc3339Utc() {
  using namespace std::chrono;
  return FormatRfc3339(floor<seconds>(system_clock::now()), 0, false);
}

std::int32_t LocalOffsetSeconds(std::chrono::system_clock::time_point instant) {
  const std::time_t t = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff counts seconds east of UTC and includes daylight saving in force at that instant.
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

TimeValue NowTimeValue() {
  TimeValue t;
  t.wall = std::chrono::system_clock::now();
  t.mono = std::chrono::steady_clock::now();
  // Taken from the wall reading above rather than a second one, so the two agree even across a
  // zone change.
  t.utcOffsetSeconds = LocalOffsetSeconds(t.wall);
  return t;
}

}  // namespace pellith
