#include "storage/stored_time.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <optional>

#include "common/byte_word.h"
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
std::string FormatInstant(std::int64_t seconds, std::int32_t nanos) {
  using namespace std::chrono;
  constexpr std::int64_t kCycleSeconds = 146097LL * 86400;
  const std::int64_t cycles = FloorDiv(seconds + kCycleSeconds / 2, kCycleSeconds);
  const std::int64_t shifted = seconds - cycles * kCycleSeconds;
  std::string text = FormatRfc3339(sys_time<nanoseconds>(std::chrono::seconds(shifted) + nanoseconds(nanos)), 0, true);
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
  // An hour of two digits, or of one when the minutes' colon follows it ("7:30" is 07:30).
  bool Hour(int& out) {
    if (Digits(2, out)) return true;
    return pos + 1 < text.size() && text[pos + 1] == ':' && Digits(1, out);
  }
};

// The fields of a stored time text as written (the wall time at its own offset).
using ParsedTime = WallTimeFields;

// Accepts, first fit wins: date and time with optional fraction and a numeric offset; date and time
// with optional fraction; date and time to the minute; the date alone. Date and time are separated
// by a space or "T"; the hour may have one digit, and the fraction may follow a comma instead of a
// point. These layouts nest, so one pass over the text decides.
std::optional<ParsedTime> ParseTimeText(std::string_view text) {
  using namespace std::chrono;
  TimeCursor c{text};
  ParsedTime t;
  if (!c.Digits(4, t.year) || !c.Literal('-') || !c.Digits(2, t.month) || !c.Literal('-') || !c.Digits(2, t.day))
    return std::nullopt;
  const year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  if (!date.ok()) return std::nullopt;

  if (!c.AtEnd()) {
    if (!c.Literal(' ') && !c.Literal('T')) return std::nullopt;
    if (!c.Hour(t.hour) || !c.Literal(':') || !c.Digits(2, t.minute)) return std::nullopt;
    if (!c.AtEnd()) {
      if (!c.Literal(':') || !c.Digits(2, t.second)) return std::nullopt;
      // The fraction follows a point or, as many writers of times put it, a comma.
      if (c.pos + 1 < text.size() && (text[c.pos] == '.' || text[c.pos] == ',') && text[c.pos + 1] >= '0' &&
          text[c.pos + 1] <= '9') {
        ++c.pos;
        // Digits past the ninth are below a nanosecond and are dropped.
        int taken = 0;
        while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
          if (taken < 9) {
            t.nanos = t.nanos * 10 + (text[c.pos] - '0');
            ++taken;
          }
          ++c.pos;
        }
        for (; taken < 9; ++taken) t.nanos *= 10;
      }
      if (!c.AtEnd()) {
        const char sign = text[c.pos];
        if (sign != '+' && sign != '-') return std::nullopt;
        ++c.pos;
        int oh = 0, om = 0;
        // Any two digits each, unchecked: +23:99 is 24 h 39 min, and is written back so.
        if (!c.Digits(2, oh) || !c.Literal(':') || !c.Digits(2, om) || !c.AtEnd()) return std::nullopt;
        t.offsetSeconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
      }
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

// Eight bytes of a text as a layout of digits ('d') and literal bytes, with '?' for a byte checked
// elsewhere, in the order LoadByteWord gives bytes.
struct WordLayout {
  std::uint64_t digitBytes = 0;    // 0xFF where a digit goes
  std::uint64_t literalBytes = 0;  // 0xFF where a literal goes
  std::uint64_t xorWith = 0;       // '0' where a digit goes, the literal where one goes
};

consteval WordLayout MakeWordLayout(std::string_view layout) {
  WordLayout w;
  for (std::size_t i = 0; i < 8; ++i) {
    const int shift =
        std::endian::native == std::endian::little ? 8 * static_cast<int>(i) : 8 * (7 - static_cast<int>(i));
    const char c = layout[i];
    if (c == 'd') {
      w.digitBytes |= std::uint64_t{0xFF} << shift;
      w.xorWith |= std::uint64_t{'0'} << shift;
    } else if (c != '?') {
      w.literalBytes |= std::uint64_t{0xFF} << shift;
      w.xorWith |= std::uint64_t{static_cast<unsigned char>(c)} << shift;
    }
  }
  return w;
}

// Whether the eight bytes at p fit the layout. After the xor, fitting digits are 0..9 and fitting
// literals 0; adding 0x76 sets the high bit of any byte from 10 up. A carry out of a byte can only
// mark more bytes, so a fit is never reported wrongly.
inline bool FitsLayout(const char* p, const WordLayout& w) {
  const std::uint64_t x = LoadByteWord(p) ^ w.xorWith;
  return (((x + BroadcastByte(0x76)) | x) & w.digitBytes & kByteHighBits) == 0 && (x & w.literalBytes) == 0;
}

// The layout nearly every stored time has, "2025-06-30 11:59:17" or with "T" between date and
// time, checked and written back without the general parse. It gives what the general path gives
// for such a text: the same digits with "T" and "Z". False when the text has another layout or
// names no time; the general path then decides.
bool AppendWholeSecondTime(std::string_view text, std::string& out) {
  if (text.size() != 19) return false;
  // "dddd-dd-dd?dd:dd:dd" as three overlapping words: bytes 0-7, 8-15 and 11-18.
  static constexpr WordLayout kDate = MakeWordLayout("dddd-dd-");
  static constexpr WordLayout kMiddle = MakeWordLayout("dd?dd:dd");
  static constexpr WordLayout kEnd = MakeWordLayout("?????:dd");
  const char* p = text.data();
  if (!FitsLayout(p, kDate) || !FitsLayout(p + 8, kMiddle) || !FitsLayout(p + 11, kEnd)) return false;
  if (text[10] != ' ' && text[10] != 'T') return false;
  const auto two = [&text](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  // The same calendar check as the general parse.
  const std::chrono::year_month_day date{std::chrono::year{two(0) * 100 + two(2)},
                                         std::chrono::month{static_cast<unsigned>(two(5))},
                                         std::chrono::day{static_cast<unsigned>(two(8))}};
  if (!date.ok()) return false;
  if (two(11) > 23 || two(14) > 59 || two(17) > 59) return false;
  const std::size_t start = out.size();
  out.append(text);
  out[start + 10] = 'T';
  out.push_back('Z');
  return true;
}

}  // namespace

void TimeTextFromStoredText(std::string_view text, std::string& out) {
  out.clear();
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (AppendWholeSecondTime(text, out)) return;
  const auto parsed = ParseTimeText(text);
  if (!parsed) {
    out.assign(kZeroTime);
    return;
  }
  // The instant shown at the text's own offset is the wall time the text spells, so its fields are
  // written back as they are: what formatting the instant would give, without the calendar.
  AppendRfc3339(out, *parsed, true);
}

std::string TimeTextFromStoredText(std::string_view text) {
  std::string out;
  TimeTextFromStoredText(text, out);
  return out;
}

std::string TimeTextFromUnix(std::int64_t value) {
  constexpr std::int64_t kSecondsLimit = 1'000'000'000'000;
  if (value >= -kSecondsLimit && value <= kSecondsLimit) return FormatInstant(value, 0);
  std::int64_t seconds = value / 1000;
  std::int64_t millis = value % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return FormatInstant(seconds, static_cast<std::int32_t>(millis * 1'000'000));
}

}  // namespace pellith
