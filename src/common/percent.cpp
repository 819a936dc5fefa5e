/*
 * Percent-decoding and percent-encoding of byte strings. Both decoders share EscapedByte, which
 * reads one escape, and differ only on a malformed one: PercentDecode stops and reports its index,
 * the lenient form copies the '%' and goes on.
 */
#include "common/percent.h"

#include "common/ascii.h"

namespace pellith {

namespace {

// The byte an escape at text[i] ('%') stands for, or -1 when it is malformed.
int EscapedByte(std::string_view text, std::size_t i) {
  // Two bytes must follow the '%'. In "ab%4" it stands at 2, and 2 + 2 reaches the size 4, so the
  // escape is malformed.
  if (i + 2 >= text.size()) return -1;
  const int hi = HexDigitValue(text[i + 1]);
  const int lo = HexDigitValue(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::size_t PercentDecode(std::string_view text, std::string& out, PlusSign plus) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int byte = EscapedByte(text, i);
      if (byte < 0) return i;
      out.push_back(static_cast<char>(byte));
      // The loop's ++i passes the third byte. A decoded "%2B" stays '+', as the plus rule sees
      // only raw bytes.
      i += 2;
    } else if (c == '+' && plus == PlusSign::kSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return std::string_view::npos;
}

std::string PercentDecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = text[i] == '%' ? EscapedByte(text, i) : -1;
    if (byte < 0) {
      // Only the '%' is copied, so the next byte may start an escape: "%%41" gives "%A".
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

void AppendPercentEncoded(std::string& out, std::string_view text, KeepsRawByte keepsRaw) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepsRaw(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 0xF]);
    }
  }
}

}  // namespace pellith
