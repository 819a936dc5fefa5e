#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellith::json::utf8 {

// One decoded UTF-8 sequence: its code point and length in bytes. length 0 means the byte at the
// position does not begin a well-formed sequence (overlong forms, surrogates, values above U+10FFFF,
// stray continuation bytes and truncated sequences all count as ill-formed).
struct Decoded {
  std::uint32_t codePoint = 0;
  std::size_t length = 0;
};

inline Decoded Decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2 || b0 > 0xF4) return {};
  // The second byte's range depends on the lead byte; it is what rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 < 0xE0) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 < 0xF0) {
    len = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else {
    len = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  if (n - i < len) return {};
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return {};
  cp = (cp << 6) | (b1 & 0x3Fu);
  for (std::size_t k = 2; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return {};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len};
}

// U+FFFD REPLACEMENT CHARACTER, which stands for each byte that does not begin a well-formed
// sequence.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the UTF-8 form of a code point below U+110000 that is not a surrogate.
inline void Append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace pellith::json::utf8
