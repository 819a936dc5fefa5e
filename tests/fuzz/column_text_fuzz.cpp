// The store's pure column conversions on arbitrary input. The first byte picks the function, the
// rest is its argument:
//   'f' FloatText of 8 bytes (a double's bit pattern, little-endian)
//   't' TimeTextFromStoredText of the remaining bytes
//   'u' TimeTextFromUnix of 8 bytes (little-endian int64)
//   'g' ParseTags (and CheckTags) of the remaining bytes
//   'r' ParseRoleExposure (and CheckRoleExposure) of the remaining bytes
// Any other first byte picks one of these by its value modulo 5.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "storage/float_text.h"
#include "storage/json_columns.h"
#include "storage/stored_time.h"

namespace {

using pellith::fuzz::IsCleanText;
using pellith::fuzz::IsValidUtf8;
using pellith::fuzz::NoShorterDecimal;
using pellith::fuzz::ParseDecimalDigits;
using pellith::fuzz::ParsesBackTo;
using pellith::fuzz::Sanitized;
using pellith::fuzz::SanitizeJsonStrings;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::uint64_t Word(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8 && k < bytes.size(); ++k) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
  }
  return v;
}

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

int Number(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An RFC 3339 text as the store writes it: [-]YYYY(YYY...)-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
// with a fraction of one to nine digits and no trailing zero.
struct Rfc3339 {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offsetSeconds = 0;
  bool zulu = false;
  std::size_t offsetHourDigits = 0;
  std::size_t yearDigits = 0;
  bool ok = false;
};

Rfc3339 ReadRfc3339(std::string_view t) {
  Rfc3339 r;
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  const std::size_t dash = t.find('-');
  if (dash == std::string_view::npos || dash < 4 || !AllDigits(t.substr(0, dash))) return r;
  if (dash > 4 && t.front() == '0') return r;  // wider years carry no padding
  r.yearDigits = dash;
  for (const char c : t.substr(0, dash)) r.year = r.year * 10 + (c - '0');
  if (negative) r.year = -r.year;
  t.remove_prefix(dash);
  if (t.size() < 16 || t[0] != '-' || t[3] != '-' || t[6] != 'T' || t[9] != ':' || t[12] != ':') return r;
  if (!AllDigits(t.substr(1, 2)) || !AllDigits(t.substr(4, 2)) || !AllDigits(t.substr(7, 2)) ||
      !AllDigits(t.substr(10, 2)) || !AllDigits(t.substr(13, 2))) {
    return r;
  }
  r.month = Number(t.substr(1, 2));
  r.day = Number(t.substr(4, 2));
  r.hour = Number(t.substr(7, 2));
  r.minute = Number(t.substr(10, 2));
  r.second = Number(t.substr(13, 2));
  t.remove_prefix(15);
  if (!t.empty() && t.front() == '.') {
    std::size_t n = 1;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    const std::string_view frac = t.substr(1, n - 1);
    if (frac.empty() || frac.size() > 9 || frac.back() == '0') return r;
    r.nanos = Number(frac);
    for (std::size_t k = frac.size(); k < 9; ++k) r.nanos *= 10;
    t.remove_prefix(n);
  }
  if (t == "Z") {
    r.zulu = true;
  } else {
    // Hours of two or more digits (offsets reach 100:39), minutes of two below 60.
    const std::size_t colon = t.find(':');
    if (t.size() < 6 || (t[0] != '+' && t[0] != '-') || colon == std::string_view::npos || colon < 3 ||
        colon + 3 != t.size() || !AllDigits(t.substr(1, colon - 1)) || !AllDigits(t.substr(colon + 1, 2))) {
      return r;
    }
    const int hours = Number(t.substr(1, colon - 1));
    const int minutes = Number(t.substr(colon + 1, 2));
    if (minutes > 59 || (colon > 3 && t[1] == '0')) return r;  // normal form
    r.offsetSeconds = (hours * 3600 + minutes * 60) * (t[0] == '-' ? -1 : 1);
    r.offsetHourDigits = colon - 1;
    if (r.offsetSeconds == 0) return r;  // a zero offset is written Z
  }
  if (r.month < 1 || r.month > 12 || r.day < 1 || r.hour > 23 || r.minute > 59 || r.second > 59) return r;
  // The day must exist in its month.
  const int nextMonth = r.month == 12 ? 1 : r.month + 1;
  const std::int64_t nextYear = r.month == 12 ? r.year + 1 : r.year;
  if (DaysFromCivil(r.year, r.month, r.day) >= DaysFromCivil(nextYear, nextMonth, 1)) return r;
  r.ok = true;
  return r;
}

std::int64_t UnixSeconds(const Rfc3339& r) {
  return DaysFromCivil(r.year, r.month, r.day) * 86400 + r.hour * 3600 + r.minute * 60 + r.second - r.offsetSeconds;
}

void CheckFloatText(double d) {
  const std::string text = pellith::FloatText(d);
  if (std::isnan(d)) {
    FUZZ_CHECK(text == "NaN", text);
    return;
  }
  if (std::isinf(d)) {
    FUZZ_CHECK(text == (d > 0 ? "+Inf" : "-Inf"), text);
    return;
  }
  FUZZ_CHECK(ParsesBackTo(text, d), text);
  const auto dd = ParseDecimalDigits(text);
  FUZZ_CHECK(dd.ok, text);
  FUZZ_CHECK(NoShorterDecimal(d, dd), text);
  const std::size_t e = text.find('e');
  const bool plain = d == 0 || (dd.exponent >= -4 && dd.exponent <= 5);
  FUZZ_CHECK(plain == (e == std::string::npos), text);
  if (!plain) {
    // Mantissa with one leading digit, then e, a sign and at least two exponent digits.
    FUZZ_CHECK(text.find('.') == std::string::npos || text.find('.') == (d < 0 ? 2u : 1u), text);
    FUZZ_CHECK(e + 3 < text.size() && (text[e + 1] == '+' || text[e + 1] == '-'), text);
    FUZZ_CHECK(AllDigits(std::string_view(text).substr(e + 2)), text);
  }
}

// The numeric zone offset a stored time text ends with, in seconds, when it has one: a sign, two
// digits of hours, a colon and two of minutes, taken at face value.
std::optional<int> TrailingOffset(std::string_view text) {
  if (text.size() < 6) return std::nullopt;
  const std::string_view t = text.substr(text.size() - 6);
  if ((t[0] != '+' && t[0] != '-') || t[3] != ':' || !AllDigits(t.substr(1, 2)) || !AllDigits(t.substr(4, 2))) {
    return std::nullopt;
  }
  return (Number(t.substr(1, 2)) * 3600 + Number(t.substr(4, 2)) * 60) * (t[0] == '-' ? -1 : 1);
}

void CheckStoredTime(std::string_view input) {
  const std::string out = pellith::TimeTextFromStoredText(input);
  if (out == kZeroTime) {
    FUZZ_CHECK(pellith::TimeTextFromStoredText(out) == out, out);
    return;
  }
  if (!input.empty() && input.back() == 'Z') input.remove_suffix(1);
  const Rfc3339 r = ReadRfc3339(out);
  FUZZ_CHECK(r.ok && r.yearDigits == 4 && r.year >= 0, out);
  // Read again, the text gives itself, unless its offset grew to three digits of hours, which no
  // stored layout takes.
  FUZZ_CHECK((pellith::TimeTextFromStoredText(out) == out) == (r.offsetHourDigits <= 2), out);
  // A numeric offset is kept at its value, however many hours and minutes it spells.
  const std::optional<int> offset = input.size() > 19 ? TrailingOffset(input) : std::nullopt;
  if (offset) {
    FUZZ_CHECK(r.offsetSeconds == *offset && r.zulu == (*offset == 0), out);
  } else {
    FUZZ_CHECK(r.zulu, out);
  }
  // The text's own fields are kept: date, hour and minute, and the seconds when it had them. An
  // hour of one digit is written with two.
  FUZZ_CHECK(input.size() >= 10 && input.substr(0, 10) == std::string_view(out).substr(0, 10), out);
  if (input.size() > 10) {
    std::string time(input.substr(11));
    if (time.size() >= 2 && time[1] == ':') time.insert(0, "0");
    FUZZ_CHECK(time.size() >= 5 && std::string_view(time).substr(0, 5) == std::string_view(out).substr(11, 5), out);
    if (time.size() >= 8 && time[5] == ':')
      FUZZ_CHECK(std::string_view(time).substr(6, 2) == std::string_view(out).substr(17, 2), out);
  }
}

void CheckUnixTime(std::int64_t value) {
  const std::string out = pellith::TimeTextFromUnix(value);
  const Rfc3339 r = ReadRfc3339(out);
  FUZZ_CHECK(r.ok && r.zulu, out);
  FUZZ_CHECK(r.yearDigits == 4 || r.year <= -10000 || r.year >= 10000, out);
  constexpr std::int64_t kSecondsLimit = 1'000'000'000'000;
  if (value >= -kSecondsLimit && value <= kSecondsLimit) {
    FUZZ_CHECK(r.nanos == 0 && UnixSeconds(r) == value, out);
  } else {
    std::int64_t seconds = value / 1000;
    std::int64_t millis = value % 1000;
    if (millis < 0) millis += 1000, --seconds;
    FUZZ_CHECK(UnixSeconds(r) == seconds && r.nanos == millis * 1'000'000, out);
  }
}

// The reference reading of a JSON column: nlohmann on the text with its bad bytes and lone
// surrogate escapes rewritten as U+FFFD, and no byte order mark or NUL outside a string (nlohmann
// would skip the one and stop at the other; neither is JSON).
nlohmann::json ReferenceJson(std::string_view input) {
  const Sanitized sanitized = SanitizeJsonStrings(input);
  if (input.starts_with("\xEF\xBB\xBF") || sanitized.nulOutside)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(sanitized.text, nullptr, /*allow_exceptions=*/false);
}

void CheckMessage(const std::string& message, std::string_view prefix) {
  FUZZ_CHECK(message.starts_with(prefix), message);
  FUZZ_CHECK(IsCleanText(message), message);
  FUZZ_CHECK(message.size() <= 120, message);
}

void CheckTags(std::string_view input) {
  const auto got = pellith::ParseTags(input);
  const nlohmann::json j = ReferenceJson(input);
  bool fits = !j.is_discarded() && (j.is_null() || j.is_array());
  if (fits && j.is_array()) {
    for (const auto& e : j) fits = fits && (e.is_string() || e.is_null());
  }
  FUZZ_CHECK(got.has_value() == fits, got ? std::string(input) : got.error().message);
  // The check without the list accepts and refuses the same texts, in the same words.
  const auto checked = pellith::CheckTags(input);
  FUZZ_CHECK(checked.has_value() == got.has_value(), input);
  if (!got) {
    FUZZ_CHECK(checked.error().message == got.error().message, input);
    CheckMessage(got.error().message, "invalid tags: ");
    return;
  }
  FUZZ_CHECK(got->has_value() == j.is_array(), input);
  if (!j.is_array()) return;
  // A null element is an empty tag in its place.
  std::vector<std::string> want;
  for (const auto& e : j) want.push_back(e.is_null() ? std::string() : e.get<std::string>());
  FUZZ_CHECK(**got == want, input);
  for (const auto& tag : **got) FUZZ_CHECK(IsValidUtf8(tag), tag);
}

void CheckRoleExposure(std::string_view input) {
  const auto got = pellith::ParseRoleExposure(input);
  // nlohmann's own objects keep the last value of a repeated key too.
  const nlohmann::json j = ReferenceJson(input);
  bool fits = !j.is_discarded() && (j.is_null() || j.is_object());
  if (fits && j.is_object()) {
    for (const auto& [k, v] : j.items()) fits = fits && (v.is_boolean() || v.is_null());
  }
  FUZZ_CHECK(got.has_value() == fits, got ? std::string(input) : got.error().message);
  const auto checked = pellith::CheckRoleExposure(input);
  FUZZ_CHECK(checked.has_value() == got.has_value(), input);
  if (!got) {
    FUZZ_CHECK(checked.error().message == got.error().message, input);
    CheckMessage(got.error().message, "invalid role_exposure: ");
    return;
  }
  FUZZ_CHECK(got->has_value() == j.is_object(), input);
  if (!j.is_object()) return;
  // A null value is false.
  std::map<std::string, bool> want;
  for (const auto& [k, v] : j.items()) want[k] = !v.is_null() && v.get<bool>();
  FUZZ_CHECK(**got == want, input);
  for (const auto& [role, exposed] : **got) FUZZ_CHECK(IsValidUtf8(role), role);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view arg(reinterpret_cast<const char*>(data) + 1, size - 1);
  char mode = static_cast<char>(data[0]);
  if (mode != 'f' && mode != 't' && mode != 'u' && mode != 'g' && mode != 'r') mode = "ftugr"[data[0] % 5];
  switch (mode) {
    case 'f':
      CheckFloatText(std::bit_cast<double>(Word(arg)));
      break;
    case 't':
      CheckStoredTime(arg);
      break;
    case 'u':
      CheckUnixTime(static_cast<std::int64_t>(Word(arg)));
      break;
    case 'g':
      CheckTags(arg);
      break;
    default:
      CheckRoleExposure(arg);
      break;
  }
  return 0;
}
