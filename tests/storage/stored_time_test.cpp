// The stored time texts, read and written back without SQLite: against the calendar, and the
// shorter path of the common layout against the general one.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/time_text.h"
#include "storage/stored_time.h"

namespace pellith {
namespace {

// A stored time text is written back from its own fields; formatting the instant it names at its
// offset, through the calendar, must give the same text. Checked on random fields in every layout.
TEST(StoredTimeTest, TimeTextsMatchTheCalendar) {
  using namespace std::chrono;
  std::mt19937_64 rng(7);
  const auto pick = [&rng](int lo, int hi) {
    return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
  };
  for (int i = 0; i < 20000; ++i) {
    // The years FormatRfc3339's 64-bit nanoseconds reach, with a day of margin either way.
    const year_month_day date{year{pick(1678, 2261)}, month{static_cast<unsigned>(pick(1, 12))},
                              day{static_cast<unsigned>(pick(1, 31))}};
    if (!date.ok()) continue;
    const int h = pick(0, 23), mi = pick(0, 59), sec = pick(0, 59);
    const int layout = pick(0, 4);  // date; minute; second; fraction; fraction and offset
    const int fractionDigits = layout >= 3 ? pick(1, 9) : 0;
    const std::int64_t fraction =
        fractionDigits > 0 ? pick(0, 999'999'999) % static_cast<std::int64_t>(std::pow(10, fractionDigits)) : 0;
    const int oh = layout == 4 ? pick(0, 99) : 0, om = layout == 4 ? pick(0, 99) : 0;
    const bool negative = pick(0, 1) == 1;
    const int offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);

    std::string text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    const char sep = pick(0, 1) == 0 ? ' ' : 'T';
    // An hour below 10 is sometimes written with one digit, a fraction sometimes after a comma.
    const bool oneDigitHour = h < 10 && pick(0, 1) == 0;
    const char point = pick(0, 1) == 0 ? '.' : ',';
    if (layout >= 1) text += fmt::format("{}{:0{}}:{:02}", sep, h, oneDigitHour ? 1 : 2, mi);
    if (layout >= 2) text += fmt::format(":{:02}", sec);
    if (layout >= 3) text += fmt::format("{}{:0{}}", point, fraction, fractionDigits);
    if (layout == 4) text += fmt::format("{}{:02}:{:02}", negative ? '-' : '+', oh, om);
    if (pick(0, 3) == 0) text += 'Z';

    std::int64_t nanos = fraction;
    for (int d = fractionDigits; d < 9; ++d) nanos *= 10;
    const auto wall = sys_days(date) + hours(layout >= 1 ? h : 0) + minutes(layout >= 1 ? mi : 0) +
                      seconds(layout >= 2 ? sec : 0) + nanoseconds(nanos);
    const std::string want = FormatRfc3339(wall - seconds(offset), offset, true);
    ASSERT_EQ(TimeTextFromStoredText(text), want) << text;
    std::string reused = "left over from a longer text than any of these";
    TimeTextFromStoredText(text, reused);
    ASSERT_EQ(reused, want) << text;
  }
}

// An hour of one digit and a comma before the fraction, in each layout that has an hour or a
// fraction; both used to read as the zero time.
TEST(StoredTimeTest, OneDigitHoursAndCommaFractionsReadAsMeant) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-05-01 7:30:00", "2024-05-01T07:30:00Z"},
      {"2024-05-01T7:30:00Z", "2024-05-01T07:30:00Z"},
      {"2024-05-01 7:30", "2024-05-01T07:30:00Z"},
      {"2024-05-01 0:00:00.25", "2024-05-01T00:00:00.25Z"},
      {"2024-05-01 9:05:06+02:00", "2024-05-01T09:05:06+02:00"},
      {"2024-05-01 10:00:00,5", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00,123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01 10:00:00,5-03:30", "2024-05-01T10:00:00.5-03:30"},
      {"2024-05-01 7:00:00,75+01:00", "2024-05-01T07:00:00.75+01:00"},
      // Nothing else changes: no digit after the comma, a comma without seconds, a hour of three
      // digits or without minutes, a one-digit minute.
      {"2024-05-01 10:00:00,", "0001-01-01T00:00:00Z"},
      {"2024-05-01 10:00,5", "0001-01-01T00:00:00Z"},
      {"2024-05-01 007:30:00", "0001-01-01T00:00:00Z"},
      {"2024-05-01 7", "0001-01-01T00:00:00Z"},
      {"2024-05-01 7:3:00", "0001-01-01T00:00:00Z"},
      {"2024-05-01 :30:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeTextFromStoredText(c.text), c.want) << c.text;
}

// Texts of the common layout "YYYY-MM-DD hh:mm:ss" take a shorter path than the others; it must
// accept and write exactly what the general reading does. The general reading of the same text
// with a zero fraction added, which the short path does not take, is the reference: random digits
// in every field (most dates and times out of range) and random separators.
TEST(StoredTimeTest, WholeSecondTimesReadAsTheGeneralLayouts) {
  std::mt19937 rng(11);
  constexpr std::string_view kSeparators = "-- T:x";
  const auto digit = [&rng](int hi) { return static_cast<char>('0' + rng() % static_cast<unsigned>(hi + 1)); };
  int valid = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = "2024-01-01 00:00:00";
    // Years across leap-year rules, then fields near and past their limits.
    const char* years[] = {"2024", "2023", "2000", "1900", "2100", "0000", "0004", "9999", "1600"};
    text.replace(0, 4, years[rng() % std::size(years)]);
    text[5] = digit(1), text[6] = digit(9), text[8] = digit(3), text[9] = digit(9);
    text[11] = digit(2), text[12] = digit(9), text[14] = digit(6), text[15] = digit(9);
    text[17] = digit(6), text[18] = digit(9);
    if (rng() % 4 == 0) text[10] = 'T';
    if (rng() % 50 == 0) text[4 + 3 * (rng() % 5)] = kSeparators[rng() % kSeparators.size()];
    if (rng() % 4 == 0) text += 'Z';
    std::string general = text;
    general.insert(19, ".0");
    const std::string want = TimeTextFromStoredText(general);
    ASSERT_EQ(TimeTextFromStoredText(text), want) << text;
    if (want != "0001-01-01T00:00:00Z") ++valid;
  }
  // Both outcomes were exercised, not just the zero time.
  EXPECT_GT(valid, 5000);
  EXPECT_LT(valid, 45000);
}

}  // namespace
}  // namespace pellith
