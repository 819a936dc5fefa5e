#include "storage/column_text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/time_text.h"
#include "json/pull_reader.h"

namespace pellith {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void AppendPadded(std::string& out, std::int64_t value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (auto n = end - buf; n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// FormatRfc3339 counts nanoseconds in 64 bits, which reach only the years 1678..2262. Whole cycles
// of 400 Gregorian years repeat the calendar exactly, so the instant is moved by such cycles into
// 1770..2170, formatted there, and the cycles are put back into the year digits.
std::string FormatInstant(std::int64_t seconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  using namespace std::chrono;
  constexpr std::int64_t kCycleSeconds = 146097LL * 86400;
  const std::int64_t cycles = FloorDiv(seconds + kCycleSeconds / 2, kCycleSeconds);
  const std::int64_t shifted = seconds - cycles * kCycleSeconds;
  std::string text =
      FormatRfc3339(sys_time<nanoseconds>(std::chrono::seconds(shifted) + nanoseconds(nanos)), offsetSeconds, true);
  if (cycles == 0) return text;
  const std::int64_t year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  const std::int64_t realYear = year + cycles * 400;
  std::string out;
  out.reserve(text.size() + 8);
  if (realYear < 0) out.push_back('-');
  AppendPadded(out, realYear < 0 ? -realYear : realYear, 4);
  out.append(text, 4);
  return out;
}

// A cursor over a time text that reads fixed-width digit fields and single characters.
struct TimeCursor {
  std::string_view text;
  std::size_t pos = 0;

  bool AtEnd() const { return pos == text.size(); }
  bool Digits(std::size_t n, int& out) {
    if (text.size() - pos < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  bool Literal(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
};

struct ParsedTime {
  std::int64_t seconds = 0;  // since the epoch, UTC
  std::int32_t nanos = 0;
  std::int32_t offsetSeconds = 0;
};

// Accepts, first fit wins: date and time with optional fraction and a numeric offset; date and time
// with optional fraction; date and time to the minute; the date alone. Date and time are separated
// by a space or "T". These layouts nest, so one pass over the text decides.
std::optional<ParsedTime> ParseTimeText(std::string_view text) {
  using namespace std::chrono;
  TimeCursor c{text};
  int y = 0, mo = 0, d = 0;
  if (!c.Digits(4, y) || !c.Literal('-') || !c.Digits(2, mo) || !c.Literal('-') || !c.Digits(2, d)) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;

  int h = 0, mi = 0, s = 0;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
  if (!c.AtEnd()) {
    if (!c.Literal(' ') && !c.Literal('T')) return std::nullopt;
    if (!c.Digits(2, h) || !c.Literal(':') || !c.Digits(2, mi)) return std::nullopt;
    if (!c.AtEnd()) {
      if (!c.Literal(':') || !c.Digits(2, s)) return std::nullopt;
      if (c.pos + 1 < text.size() && text[c.pos] == '.' && text[c.pos + 1] >= '0' && text[c.pos + 1] <= '9') {
        ++c.pos;
        // Digits past the ninth are below a nanosecond and are dropped.
        int taken = 0;
        while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
          if (taken < 9) {
            nanos = nanos * 10 + (text[c.pos] - '0');
            ++taken;
          }
          ++c.pos;
        }
        for (; taken < 9; ++taken) nanos *= 10;
      }
      if (!c.AtEnd()) {
        const char sign = text[c.pos];
        if (sign != '+' && sign != '-') return std::nullopt;
        ++c.pos;
        int oh = 0, om = 0;
        // Any two digits each, unchecked: +23:99 is 24 h 39 min, and is written back so.
        if (!c.Digits(2, oh) || !c.Literal(':') || !c.Digits(2, om) || !c.AtEnd()) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
      }
    }
  }
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;

  const std::int64_t days = sys_days(date).time_since_epoch().count();
  ParsedTime t;
  t.seconds = days * 86400 + h * 3600 + mi * 60 + s - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

using json::PullReader;
using json::Token;

// A column's reading failure: a syntax error in the reader's words, or the shape the column wants.
std::unexpected<Error> ColumnError(std::string_view column, std::string_view what) {
  return Fail("invalid " + std::string(column) + ": " + std::string(what));
}

}  // namespace

std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = text.find('e');
  int exponent = 0;
  const char* expBegin = text.data() + e + 1;
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, text.data() + text.size(), exponent);
  if (exponent < -4 || exponent > 5) return std::string(text);
  char plain[64];
  const auto fixed = std::to_chars(plain, plain + sizeof plain, value, std::chars_format::fixed);
  return std::string(plain, fixed.ptr);
}

std::string TimeTextFromStoredText(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const auto parsed = ParseTimeText(text);
  if (!parsed) return std::string(kZeroTime);
  return FormatInstant(parsed->seconds, parsed->nanos, parsed->offsetSeconds);
}

std::string TimeTextFromUnix(std::int64_t value) {
  constexpr std::int64_t kSecondsLimit = 1'000'000'000'000;
  if (value >= -kSecondsLimit && value <= kSecondsLimit) return FormatInstant(value, 0, 0);
  std::int64_t seconds = value / 1000;
  std::int64_t millis = value % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return FormatInstant(seconds, static_cast<std::int32_t>(millis * 1'000'000), 0);
}

Result<std::optional<std::vector<std::string>>> ParseTags(std::string_view text) {
  constexpr std::string_view kColumn = "tags";
  constexpr std::string_view kShape = "expected a JSON array of strings or null";
  PullReader reader(text);
  std::optional<std::vector<std::string>> tags;
  Token t = reader.Next();
  if (t == Token::kBeginArray) {
    tags.emplace();
    for (t = reader.Next(); t != Token::kEndArray; t = reader.Next()) {
      if (t == Token::kString) {
        tags->emplace_back(reader.Text());
      } else if (t == Token::kNull) {
        // What tools write for a missing tag: kept in its place as an empty one.
        tags->emplace_back();
      } else if (t == Token::kError) {
        return ColumnError(kColumn, reader.Error());
      } else {
        return ColumnError(kColumn, kShape);
      }
    }
  } else if (t == Token::kError) {
    return ColumnError(kColumn, reader.Error());
  } else if (t != Token::kNull) {
    return ColumnError(kColumn, kShape);
  }
  if (!reader.AtEndAfterBlanks()) return ColumnError(kColumn, reader.Error());
  return tags;
}

Result<std::optional<std::map<std::string, bool>>> ParseRoleExposure(std::string_view text) {
  constexpr std::string_view kColumn = "role_exposure";
  constexpr std::string_view kShape = "expected a JSON object of booleans or null";
  PullReader reader(text);
  std::optional<std::map<std::string, bool>> roles;
  Token t = reader.Next();
  if (t == Token::kBeginObject) {
    roles.emplace();
    std::string key;
    for (t = reader.Next(); t != Token::kEndObject; t = reader.Next()) {
      if (t == Token::kError) return ColumnError(kColumn, reader.Error());
      key.assign(reader.Text());  // the key's view lasts only until the next token
      t = reader.Next();
      if (t == Token::kError) return ColumnError(kColumn, reader.Error());
      // null, what tools write for an unknown exposure, reads as not exposed.
      if (t != Token::kTrue && t != Token::kFalse && t != Token::kNull) return ColumnError(kColumn, kShape);
      // A later duplicate key wins.
      roles->insert_or_assign(key, t == Token::kTrue);
    }
  } else if (t == Token::kError) {
    return ColumnError(kColumn, reader.Error());
  } else if (t != Token::kNull) {
    return ColumnError(kColumn, kShape);
  }
  if (!reader.AtEndAfterBlanks()) return ColumnError(kColumn, reader.Error());
  return roles;
}

}  // namespace pellith
