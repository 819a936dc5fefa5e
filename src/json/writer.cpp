#include "json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "common/ascii.h"
#include "common/byte_word.h"
#include "common/time_text.h"
#include "json/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellith::json {

namespace {

// What a byte needs when it appears in a string: nothing, an ASCII escape, or a UTF-8 check.
enum ByteClass : unsigned char { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<ByteClass, 256> MakeClasses() {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = kEscape;
    } else if (c >= 0x80) {
      t[c] = kMultiByte;
    } else {
      t[c] = kPlain;
    }
  }
  return t;
}

constexpr std::array<ByteClass, 256> kClasses = MakeClasses();

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      // Other control bytes and the HTML-sensitive <, >, & all take the \u00xx form.
      const char esc[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
      out.append(esc, 6);
      return;
    }
  }
}

// True when any of the eight bytes might need escaping or a UTF-8 check; false guarantees eight
// plain bytes.
inline bool WordNeedsAttention(const char* p) {
  const std::uint64_t x = LoadByteWord(p);
  return (NonAsciiBytes(x) | ControlBytes(x) | BytesEqualTo(x, '"') | BytesEqualTo(x, '\\') | BytesEqualTo(x, '<') |
          BytesEqualTo(x, '>') | BytesEqualTo(x, '&')) != 0;
}

#if defined(__SSE2__)
// Bit k set when byte k of the sixteen at p might need escaping or a UTF-8 check: a control byte
// or a non-ASCII one (both below 0x20 when read as signed), or one of " \ < > &.
inline unsigned AttentionMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const unsigned mask = AttentionMask16(p + i);
      if (mask == 0) {
        i += 16;
        continue;
      }
      // Straight to the first byte that needs a look; it and what follows it in the block are
      // taken one by one below.
      i += static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    if (i + 8 <= n && !WordNeedsAttention(p + i)) {
      i += 8;
      continue;
    }
    // Something in the next eight bytes needs a look: go through them one by one before trying
    // the word test again, so that text dense with escapes does not pay for it at every byte.
    const std::size_t blockEnd = i + 8 < n ? i + 8 : n;
    while (i < blockEnd) {
      const auto c = static_cast<unsigned char>(p[i]);
      const ByteClass cls = kClasses[c];
      if (cls == kPlain) {
        ++i;
      } else if (cls == kEscape) {
        out.append(p + run, i - run);
        AppendAsciiEscape(out, c);
        run = ++i;
      } else {
        const utf8::Decoded d = utf8::Decode(s, i);
        if (d.length == 0) {
          // One replacement per offending byte: the next byte is examined afresh.
          out.append(p + run, i - run);
          out.append("\\ufffd", 6);
          run = ++i;
        } else if (d.codePoint == 0x2028 || d.codePoint == 0x2029) {
          // Line and paragraph separators end lines in script contexts, so they are escaped.
          out.append(p + run, i - run);
          out.append(d.codePoint == 0x2028 ? "\\u2028" : "\\u2029", 6);
          i += d.length;
          run = i;
        } else {
          i += d.length;
        }
      }
    }
  }
  out.append(p + run, n - run);
}

void AppendDouble(std::string& out, double d) {
  // The scientific form of std::to_chars carries the shortest round-trip digits. The fixed form
  // would not do for large values: it prints every integer digit of the binary value
  // (123456789012345683968 where 123456789012345680000 is enough), so plain text is built here
  // from the shortest digits.
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* const end = r.ptr;
  const double a = std::fabs(d);
  if (!(a == 0 || (a >= 1e-6 && a < 1e21))) {
    std::size_t len = static_cast<std::size_t>(end - buf);
    // The exponent is padded to two digits; a one-digit negative exponent is written without the
    // padding (1e-7), positive ones keep at least two digits (1e+21).
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return;
  }

  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  int n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    const bool negative = *p == '-';
    ++p;  // sign
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  // Here -7 < exponent < 21, so at most 21 integer digits or six leading fraction zeros.
  if (exponent < 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (n <= exponent + 1) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
  }
}

void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (needComma_) {
    out_.push_back(',');
  }
}

void Writer::WriteNull() {
  Separate();
  out_.append("null", 4);
  needComma_ = true;
}

void Writer::WriteBool(bool b) {
  Separate();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  needComma_ = true;
}

void Writer::WriteInt(std::int64_t i) {
  Separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  needComma_ = true;
}

void Writer::WriteUint(std::uint64_t u) {
  Separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  needComma_ = true;
}

void Writer::WriteDouble(double d) {
  if (!std::isfinite(d)) {
    // Only the first failure is kept: it names the value that made the text unusable.
    if (!failed_) {
      failed_ = true;
      error_.message = std::isnan(d) ? "json: unsupported value: NaN"
                       : d > 0       ? "json: unsupported value: +Inf"
                                     : "json: unsupported value: -Inf";
    }
    return;
  }
  Separate();
  // A document's numbers repeat (a timeline's scores come in runs of equal values), so the text of
  // the last one is kept; the bits tell 0 from -0.
  const auto bits = std::bit_cast<std::uint64_t>(d);
  if (lastDoubleLength_ == 0 || bits != lastDoubleBits_) {
    const std::size_t at = out_.size();
    AppendDouble(out_, d);
    const std::size_t length = out_.size() - at;
    lastDoubleBits_ = bits;
    lastDoubleLength_ = length <= sizeof lastDoubleText_ ? static_cast<std::uint8_t>(length) : 0;
    if (lastDoubleLength_ != 0) std::memcpy(lastDoubleText_, out_.data() + at, length);
  } else {
    out_.append(lastDoubleText_, lastDoubleLength_);
  }
  needComma_ = true;
}

void Writer::WriteString(std::string_view s) {
  if (MightOverflow(s.size())) [[unlikely]] {
    WriteJoinedString({s});
    return;
  }
  Separate();
  out_.push_back('"');
  AppendEscaped(out_, s);
  out_.push_back('"');
  needComma_ = true;
}

void Writer::WriteJoinedString(std::initializer_list<std::string_view> parts) {
  std::size_t rawBytes = 0;
  for (const std::string_view part : parts) rawBytes += part.size();
  if (MightOverflow(rawBytes)) {
    // Escaping never shortens a text, so one that cannot fit even as it stands is refused unwritten.
    if (overflowed_ || out_.size() + rawBytes + 2 > maxBytes_) return Overflowed();
    Separate();
    out_.push_back('"');
    for (const std::string_view part : parts) {
      if (!AppendEscapedWithin(part)) return;
    }
  } else {
    Separate();
    out_.push_back('"');
    for (const std::string_view part : parts) AppendEscaped(out_, part);
  }
  out_.push_back('"');
  needComma_ = true;
}

namespace {

// Where to end a piece of `s` that is to end near `at` (at < s.size(), at >= 3) so that the pieces
// escape as the whole does: before a byte that no UTF-8 sequence can run into, that is one that is
// not a continuation byte, or one after three continuation bytes (no sequence has more than three).
std::size_t PieceEnd(std::string_view s, std::size_t at) {
  for (std::size_t q = at; q + 4 > at; --q) {
    if ((static_cast<unsigned char>(s[q]) & 0xC0) != 0x80) return q;
  }
  return at;
}

}  // namespace

bool Writer::AppendEscapedWithin(std::string_view s) {
  // Pieces small enough that one of them overshoots the most bytes by little.
  constexpr std::size_t kPieceBytes = 64 * 1024;
  std::size_t from = 0;
  while (from < s.size()) {
    const std::size_t to = s.size() - from > kPieceBytes ? PieceEnd(s, from + kPieceBytes) : s.size();
    AppendEscaped(out_, s.substr(from, to - from));
    if (out_.size() > maxBytes_) {
      Overflowed();
      return false;
    }
    from = to;
  }
  return true;
}

void Writer::Overflowed() {
  if (!overflowed_) {
    overflowed_ = true;
    writeLimit_ = 0;
    if (!failed_) {
      failed_ = true;
      error_ = Error{"json: text over " + std::to_string(maxBytes_) + " bytes", ErrorKind::kOverBudget};
    }
  }
}

bool Writer::Finish() {
  if (out_.size() > maxBytes_) Overflowed();
  return !failed_;
}

void Writer::WriteTime(const TimeValue& t) {
  const auto instant = std::chrono::time_point_cast<std::chrono::nanoseconds>(t.wall);
  // The RFC 3339 text holds only digits, letters and punctuation that need no escaping.
  Separate();
  out_.push_back('"');
  out_.append(FormatRfc3339(instant, t.utcOffsetSeconds, true));
  out_.push_back('"');
  needComma_ = true;
}

void Writer::WriteValue(const Value& v) {
  std::visit(Overloaded{
                 [this](std::nullptr_t) { WriteNull(); },
                 [this](bool b) { WriteBool(b); },
                 [this](std::int64_t i) { WriteInt(i); },
                 [this](std::uint64_t u) { WriteUint(u); },
                 [this](double d) { WriteDouble(d); },
                 [this](const std::string& s) { WriteString(s); },
                 [this](const Array& a) {
                   BeginArray();
                   for (const Value& e : a) WriteValue(e);
                   EndArray();
                 },
                 [this](const Object& o) { WriteObject(o); },
             },
             v.Variant());
}

void Writer::WriteObject(const Object& o) {
  BeginObject();
  for (const auto& [k, v] : o) {
    MapKey(k);
    WriteValue(v);
  }
  EndObject();
}

void Writer::WriteEncoded(std::string_view json) {
  if (out_.size() + json.size() + 1 > writeLimit_) [[unlikely]]
    return Overflowed();
  Separate();
  out_.append(json);
  needComma_ = true;
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::Key(FieldName k) {
  // Separator, quotes, name and colon written in place after one capacity check: keys are short,
  // and an append of each piece pays for its own.
  const std::string_view name = k.Text();
  const bool comma = !afterKey_ && needComma_;
  const std::size_t size = out_.size();
  out_.resize_and_overwrite(size + name.size() + 4, [&](char* p, std::size_t) {
    char* q = p + size;
    if (comma) *q++ = ',';
    *q++ = '"';
    std::memcpy(q, name.data(), name.size());
    q += name.size();
    *q++ = '"';
    *q++ = ':';
    return static_cast<std::size_t>(q - p);
  });
  afterKey_ = true;
  needComma_ = false;
}

void Writer::MapKey(std::string_view k) {
  if (MightOverflow(k.size() + 1)) [[unlikely]] {
    if (overflowed_ || out_.size() + k.size() + 3 > maxBytes_) return Overflowed();
    Separate();
    out_.push_back('"');
    if (!AppendEscapedWithin(k)) return;
  } else {
    Separate();
    out_.push_back('"');
    AppendEscaped(out_, k);
  }
  out_.append("\":", 2);
  afterKey_ = true;
  needComma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

}  // namespace pellith::json
