#include "storage/column_text.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/byte_word.h"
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
};

// The fields of a stored time text as written (the wall time at its own offset).
using ParsedTime = WallTimeFields;

// Accepts, first fit wins: date and time with optional fraction and a numeric offset; date and time
// with optional fraction; date and time to the minute; the date alone. Date and time are separated
// by a space or "T". These layouts nest, so one pass over the text decides.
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
    if (!c.Digits(2, t.hour) || !c.Literal(':') || !c.Digits(2, t.minute)) return std::nullopt;
    if (!c.AtEnd()) {
      if (!c.Literal(':') || !c.Digits(2, t.second)) return std::nullopt;
      if (c.pos + 1 < text.size() && text[c.pos] == '.' && text[c.pos + 1] >= '0' && text[c.pos + 1] <= '9') {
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

namespace {

constexpr std::string_view kTagsColumn = "tags";
constexpr std::string_view kRolesColumn = "role_exposure";

// The one reading of the tags column behind ParseTags and CheckTags, so that both accept and
// refuse the same texts: each tag goes to `onTag` (a null element as an empty one). True for an
// array, false for the JSON null.
template <class OnTag>
Result<bool> ReadTags(std::string_view text, OnTag&& onTag) {
  constexpr std::string_view kShape = "expected a JSON array of strings or null";
  PullReader reader(text);
  bool array = false;
  Token t = reader.Next();
  if (t == Token::kBeginArray) {
    array = true;
    for (t = reader.Next(); t != Token::kEndArray; t = reader.Next()) {
      if (t == Token::kString) {
        onTag(reader.Text());
      } else if (t == Token::kNull) {
        // What tools write for a missing tag: kept in its place as an empty one.
        onTag(std::string_view{});
      } else if (t == Token::kError) {
        return ColumnError(kTagsColumn, reader.Error());
      } else {
        return ColumnError(kTagsColumn, kShape);
      }
    }
  } else if (t == Token::kError) {
    return ColumnError(kTagsColumn, reader.Error());
  } else if (t != Token::kNull) {
    return ColumnError(kTagsColumn, kShape);
  }
  if (!reader.AtEndAfterBlanks()) return ColumnError(kTagsColumn, reader.Error());
  return array;
}

// The same for role_exposure: each key goes to `onKey` before its value to `onValue` (the key's
// view lasts only until then). True for an object, false for the JSON null.
template <class OnKey, class OnValue>
Result<bool> ReadRoleExposure(std::string_view text, OnKey&& onKey, OnValue&& onValue) {
  constexpr std::string_view kShape = "expected a JSON object of booleans or null";
  PullReader reader(text);
  bool object = false;
  Token t = reader.Next();
  if (t == Token::kBeginObject) {
    object = true;
    for (t = reader.Next(); t != Token::kEndObject; t = reader.Next()) {
      if (t == Token::kError) return ColumnError(kRolesColumn, reader.Error());
      onKey(reader.Text());
      t = reader.Next();
      if (t == Token::kError) return ColumnError(kRolesColumn, reader.Error());
      // null, what tools write for an unknown exposure, reads as not exposed.
      if (t != Token::kTrue && t != Token::kFalse && t != Token::kNull) return ColumnError(kRolesColumn, kShape);
      onValue(t == Token::kTrue);
    }
  } else if (t == Token::kError) {
    return ColumnError(kRolesColumn, reader.Error());
  } else if (t != Token::kNull) {
    return ColumnError(kRolesColumn, kShape);
  }
  if (!reader.AtEndAfterBlanks()) return ColumnError(kRolesColumn, reader.Error());
  return object;
}

// A scan of the plainest forms the JSON columns take, nearly all that tools write: compact or
// blank-separated containers of strings of printable ASCII without escapes, whose texts are their
// values, and literal values. Every text it accepts is one the full reading accepts, with the same
// values; for any other it says no and the full reading decides.
class PlainScan {
 public:
  explicit PlainScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Each tag goes to `onTag` as it is read; they may have to be dropped when the answer is no.
  template <class OnTag>
  bool Tags(OnTag&& onTag) {
    Blanks();
    if (!Take('[')) return false;
    Blanks();
    if (!Take(']')) {
      for (;;) {
        std::string_view tag;
        if (!String(tag)) return false;
        onTag(tag);
        Blanks();
        if (Take(']')) break;
        if (!Take(',')) return false;
        Blanks();
      }
    }
    return AtEnd();
  }

  // The same for role_exposure, each key and whether it is exposed going to `onRole`.
  template <class OnRole>
  bool RoleExposure(OnRole&& onRole) {
    Blanks();
    if (!Take('{')) return false;
    Blanks();
    if (!Take('}')) {
      for (;;) {
        std::string_view key;
        if (!String(key)) return false;
        Blanks();
        if (!Take(':')) return false;
        Blanks();
        if (Literal("true")) {
          onRole(key, true);
        } else if (Literal("false") || Literal("null")) {
          onRole(key, false);
        } else {
          return false;
        }
        Blanks();
        if (Take('}')) break;
        if (!Take(',')) return false;
        Blanks();
      }
    }
    return AtEnd();
  }

 private:
  static constexpr bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void Blanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // A string whose text is its value, which goes to `value`.
  bool String(std::string_view& value) {
    if (!Take('"')) return false;
    for (const char* begin = p_; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        value = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }
  bool AtEnd() {
    Blanks();
    return p_ == end_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<std::optional<std::vector<std::string>>> ParseTags(std::string_view text) {
  std::vector<std::string> tags;
  if (PlainScan(text).Tags([&tags](std::string_view tag) { tags.emplace_back(tag); })) return tags;
  tags.clear();
  auto array = ReadTags(text, [&tags](std::string_view tag) { tags.emplace_back(tag); });
  PELLITH_RETURN_IF_ERROR(array);
  if (!*array) return std::nullopt;
  return tags;
}

Status CheckTags(std::string_view text) {
  if (PlainScan(text).Tags([](std::string_view) {})) return Ok();
  auto array = ReadTags(text, [](std::string_view) {});
  PELLITH_RETURN_IF_ERROR(array);
  return Ok();
}

Result<std::optional<std::map<std::string, bool>>> ParseRoleExposure(std::string_view text) {
  std::map<std::string, bool> roles;
  // A later duplicate key wins. Keys come mostly in order, so each is first tried at the end.
  const auto put = [&roles](std::string_view key, bool exposed) {
    if (roles.empty() || roles.rbegin()->first < key) {
      roles.emplace_hint(roles.end(), key, exposed);
    } else {
      roles.insert_or_assign(std::string(key), exposed);
    }
  };
  if (PlainScan(text).RoleExposure(put)) return roles;
  roles.clear();
  std::string key;
  auto object = ReadRoleExposure(
      text, [&key](std::string_view k) { key.assign(k); },
      // A later duplicate key wins.
      [&](bool exposed) { roles.insert_or_assign(key, exposed); });
  PELLITH_RETURN_IF_ERROR(object);
  if (!*object) return std::nullopt;
  return roles;
}

Status CheckRoleExposure(std::string_view text) {
  if (PlainScan(text).RoleExposure([](std::string_view, bool) {})) return Ok();
  auto object = ReadRoleExposure(
      text, [](std::string_view) {}, [](bool) {});
  PELLITH_RETURN_IF_ERROR(object);
  return Ok();
}

}  // namespace pellith
