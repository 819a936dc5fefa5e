#include "storage/column_text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/time_text.h"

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
        if (!c.Digits(2, oh) || !c.Literal(':') || !c.Digits(2, om) || !c.AtEnd()) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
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

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says what went wrong.
std::string JsonMessage(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

using Json = nlohmann::json;

// Base of the two strict readers: every value kind is refused unless a reader accepts it, so a
// shape the column does not allow stops the parse at once.
class StrictReader : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Refuse(); }
  bool boolean(bool) override { return Refuse(); }
  bool number_integer(number_integer_t) override { return Refuse(); }
  bool number_unsigned(number_unsigned_t) override { return Refuse(); }
  bool number_float(number_float_t, const string_t&) override { return Refuse(); }
  bool string(string_t&) override { return Refuse(); }
  bool binary(binary_t&) override { return Refuse(); }
  bool start_object(std::size_t) override { return Refuse(); }
  bool key(string_t&) override { return Refuse(); }
  bool end_object() override { return Refuse(); }
  bool start_array(std::size_t) override { return Refuse(); }
  bool end_array() override { return Refuse(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError_ = JsonMessage(ex.what());
    return false;
  }

  bool WrongShape() const { return wrongShape_; }
  const std::string& SyntaxError() const { return syntaxError_; }

 protected:
  bool Refuse() {
    wrongShape_ = true;
    return false;
  }

 private:
  bool wrongShape_ = false;
  std::string syntaxError_;
};

class TagsReader final : public StrictReader {
 public:
  bool null() override {
    if (depth_ != 0) return Refuse();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0) return Refuse();
    depth_ = 1;
    tags_.emplace();
    return true;
  }
  bool string(string_t& value) override {
    if (depth_ != 1) return Refuse();
    tags_->push_back(std::move(value));
    return true;
  }
  bool end_array() override {
    depth_ = 0;
    return true;
  }

  std::optional<std::vector<std::string>>& Tags() { return tags_; }

 private:
  int depth_ = 0;
  std::optional<std::vector<std::string>> tags_;
};

class RoleExposureReader final : public StrictReader {
 public:
  bool null() override {
    if (depth_ != 0) return Refuse();
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return Refuse();
    depth_ = 1;
    roles_.emplace();
    return true;
  }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool boolean(bool value) override {
    if (depth_ != 1) return Refuse();
    roles_->insert_or_assign(std::move(key_), value);
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }

  std::optional<std::map<std::string, bool>>& Roles() { return roles_; }

 private:
  int depth_ = 0;
  std::string key_;
  std::optional<std::map<std::string, bool>> roles_;
};

// Runs `reader` over `text` as one JSON value with nothing but blanks after it.
Status ReadStrict(std::string_view text, StrictReader& reader, std::string_view column, std::string_view shape) {
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return Fail("invalid " + std::string(column) + ": " + JsonMessage(ex.what()));
  }
  if (parsed) return Ok();
  if (reader.WrongShape()) return Fail("invalid " + std::string(column) + ": expected " + std::string(shape));
  return Fail("invalid " + std::string(column) + ": " + reader.SyntaxError());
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
  TagsReader reader;
  if (auto st = ReadStrict(text, reader, "tags", "a JSON array of strings or null"); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return std::move(reader.Tags());
}

Result<std::optional<std::map<std::string, bool>>> ParseRoleExposure(std::string_view text) {
  RoleExposureReader reader;
  if (auto st = ReadStrict(text, reader, "role_exposure", "a JSON object of booleans or null"); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return std::move(reader.Roles());
}

}  // namespace pellith
