#pragma once

// Checks shared by the fuzz targets. Each oracle here is written independently of the code under
// test (its own UTF-8 validation, its own shortest-digits test), so that a target compares two
// implementations rather than one implementation with itself.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace pellith::fuzz {

// Stops the run with a message; libFuzzer then saves the input as a crash artifact.
[[noreturn]] inline void failCheck(const char* what, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: ");
    // Printable form, so that arbitrary bytes do not garble the log.
    for (const unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                  \
  do {                                                                            \
    if (!(cond)) ::pellith::fuzz::failCheck(#cond, (detail), __FILE__, __LINE__); \
  } while (0)

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there does not
// begin one. Decodes the full code point and then rejects overlong forms, surrogates and values
// above U+10FFFF.
inline std::size_t ValidUtf8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

inline bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = ValidUtf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with every byte that does not begin a well-formed sequence replaced by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = ValidUtf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Well-formed UTF-8 with no C0 control, DEL or C1 control: what an error description may hold.
inline bool IsCleanText(std::string_view s) {
  if (!IsValidUtf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// A JSON-like text rewritten into the form a strict reader without the service's leniency accepts
// alike: inside strings, each byte that does not begin well-formed UTF-8 becomes U+FFFD, and each
// \u escape of a surrogate that is not half of a valid pair becomes \ufffd. String boundaries are
// found by quotation marks and backslashes alone. `nulOutside` tells whether a NUL byte stands
// outside a string (never valid JSON, though some readers take it for the end of the text).
struct Sanitized {
  std::string text;
  bool nulOutside = false;
};

inline Sanitized SanitizeJsonStrings(std::string_view in) {
  const auto hex4 = [&](std::size_t at, std::uint32_t& v) {
    if (in.size() < at + 4) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = in[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  };
  Sanitized out;
  bool inString = false;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (!inString) {
      if (c == '\0') out.nulOutside = true;
      if (c == '"') inString = true;
      out.text.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.text.push_back(c);
      ++i;
    } else if (c == '\\' && i + 1 < in.size() && in[i + 1] == 'u') {
      std::uint32_t v = 0;
      if (!hex4(i + 2, v)) {
        // A broken escape is left as it is, up to and including the byte that breaks it.
        std::size_t n = 2;
        while (n < 6 && i + n < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + n]))) ++n;
        if (i + n < in.size()) n += std::max<std::size_t>(1, ValidUtf8Length(in, i + n));
        out.text.append(in.substr(i, n));
        i += n;
        continue;
      }
      std::uint32_t low = 0;
      if (v >= 0xD800 && v <= 0xDBFF && in.size() >= i + 12 && in[i + 6] == '\\' && in[i + 7] == 'u' &&
          hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.text.append(in.substr(i, 12));
        i += 12;
      } else if (v >= 0xD800 && v <= 0xDFFF) {
        out.text += "\\ufffd";
        i += 6;
      } else {
        out.text.append(in.substr(i, 6));
        i += 6;
      }
    } else if (c == '\\') {
      const std::size_t n = i + 1 < in.size() ? 1 + std::max<std::size_t>(1, ValidUtf8Length(in, i + 1)) : 1;
      out.text.append(in.substr(i, n));
      i += n;
    } else if (const std::size_t n = ValidUtf8Length(in, i); n == 0) {
      out.text += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.text.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

inline bool ParsesBackTo(const std::string& text, double d) {
  errno = 0;
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  return std::memcmp(&back, &d, sizeof d) == 0;
}

// A decimal number's significant digits (no leading or trailing zeros) and the decimal exponent of
// the first of them, read from plain ("-0.00123", "1500") or exponent ("1.5e-05") text.
struct DecimalDigits {
  std::string digits;
  int exponent = 0;
  bool ok = false;
};

inline DecimalDigits ParseDecimalDigits(std::string_view text) {
  DecimalDigits r;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::string all;
  int pointAt = -1;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      if (pointAt >= 0) return r;
      pointAt = static_cast<int>(all.size());
    } else if (text[i] >= '0' && text[i] <= '9') {
      all.push_back(text[i]);
    } else {
      return r;
    }
  }
  if (all.empty()) return r;
  if (pointAt < 0) pointAt = static_cast<int>(all.size());
  int exp = 0;
  if (i < text.size()) {
    const std::string expText(text.substr(i + 1));
    char* end = nullptr;
    exp = static_cast<int>(std::strtol(expText.c_str(), &end, 10));
    if (expText.empty() || *end != '\0') return r;
  }
  const std::size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) {
    r.digits = "0";
    r.exponent = 0;
    r.ok = true;
    return r;
  }
  const std::size_t last = all.find_last_not_of('0');
  r.digits = all.substr(first, last - first + 1);
  r.exponent = pointAt - static_cast<int>(first) - 1 + exp;
  r.ok = true;
  return r;
}

// True when no decimal with fewer significant digits than `dd` reads back as `d`. Any shorter
// decimal inside d's rounding interval implies that one of the two neighbours of `dd` one digit
// shorter (truncated, and truncated plus one unit) is inside it too, so those two are tried.
inline bool NoShorterDecimal(double d, const DecimalDigits& dd) {
  if (dd.digits.size() <= 1) return true;
  const std::string sign = d < 0 ? "-" : "";
  std::string shorter = dd.digits.substr(0, dd.digits.size() - 1);
  const auto asText = [&](const std::string& digits, int exponent) {
    return sign + digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "e" +
           std::to_string(exponent);
  };
  if (ParsesBackTo(asText(shorter, dd.exponent), d)) return false;
  std::string up = shorter;
  int exponent = dd.exponent;
  int k = static_cast<int>(up.size()) - 1;
  while (k >= 0 && up[k] == '9') up[k--] = '0';
  if (k < 0) {
    up.insert(up.begin(), '1');
    up.pop_back();
    ++exponent;
  } else {
    ++up[k];
  }
  return !ParsesBackTo(asText(up, exponent), d);
}

}  // namespace pellith::fuzz
