#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellith {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Value of one hexadecimal digit, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr char ToLowerAscii(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality without regard to ASCII letter case (header names, declared column types).
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// System error texts start with a capital ("Address already in use"); this service's errors are
// lower-case throughout. A leading acronym ("I/O error" aside, say "EOF") keeps its capitals.
inline std::string LowerFirstLetter(std::string text) {
  if (!text.empty() && IsAsciiUpper(text[0]) && (text.size() < 2 || !IsAsciiUpper(text[1]))) {
    text[0] = ToLowerAscii(text[0]);
  }
  return text;
}

}  // namespace pellith
