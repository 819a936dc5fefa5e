#include "common/time_text.h"

#include <time.h>

#include <cstdlib>

namespace pellith {

namespace {

void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string FormatRfc3339(std::chrono::sys_time<std::chrono::nanoseconds> instant, std::int32_t offsetSeconds,
                          bool withFraction) {
  using namespace std::chrono;
  const auto shifted = instant + seconds(offsetSeconds);
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const auto sinceMidnight = shifted - day;
  const hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(sinceMidnight)};

  std::string out;
  out.reserve(36);
  const int y = static_cast<int>(ymd.year());
  if (y < 0) out.push_back('-');
  AppendDigits(out, std::abs(y), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, hms.hours().count(), 2);
  out.push_back(':');
  AppendDigits(out, hms.minutes().count(), 2);
  out.push_back(':');
  AppendDigits(out, hms.seconds().count(), 2);
  if (withFraction) {
    std::int64_t frac = hms.subseconds().count();
    if (frac != 0) {
      int digits = 9;
      while (frac % 10 == 0) {
        frac /= 10;
        --digits;
      }
      out.push_back('.');
      AppendDigits(out, frac, digits);
    }
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    const std::int32_t minutes = std::abs(offsetSeconds) / 60;
    out.push_back(offsetSeconds < 0 ? '-' : '+');
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
  }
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
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

TimeValue NowTimeValue() {
  TimeValue t;
  t.wall = std::chrono::system_clock::now();
  t.mono = std::chrono::steady_clock::now();
  t.utcOffsetSeconds = LocalOffsetSeconds(t.wall);
  return t;
}

}  // namespace pellith
