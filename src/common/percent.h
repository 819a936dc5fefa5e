#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellith {

// Whether '+' stands for itself (URL paths) or for a space (URL query form).
enum class PlusSign { kLiteral, kSpace };

// Percent-decodes `text` into `out` (replacing its contents). Returns std::string_view::npos when
// the whole text was decoded, or the index of the '%' that starts a malformed escape (fewer than two
// hexadecimal digits follow); `out` then holds what was decoded before it.
std::size_t PercentDecode(std::string_view text, std::string& out, PlusSign plus = PlusSign::kLiteral);

// Percent-decodes `text`, keeping every malformed escape as written.
std::string PercentDecodeLenient(std::string_view text);

// Whether a byte may appear unescaped in what AppendPercentEncoded writes.
using KeepsRawByte = bool (*)(unsigned char c);

// RFC 3986 unreserved bytes: letters, digits, '-', '.', '_' and '~'.
constexpr bool IsUnreservedByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Appends `text` to `out`, writing every byte that `keepsRaw` refuses as '%' and two upper-case
// hexadecimal digits.
void AppendPercentEncoded(std::string& out, std::string_view text, KeepsRawByte keepsRaw);

}  // namespace pellith
