/*
 * Formats a double by writing its shortest scientific form first and letting that form's exponent
 * pick the notation.
 */
#include "storage/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace pellith {

std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = text.find('e');
  int exponent = 0;
  const char* expBegin = text.data() + e + 1;
  // from_chars takes a minus but no plus; without this skip 1e+06 would leave exponent at 0 and
  // come out plain, as 1000000.
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, text.data() + text.size(), exponent);
  if (exponent < -4 || exponent > 5) return std::string(text);
  char plain[64];
  const auto fixed = std::to_chars(plain, plain + sizeof plain, value, std::chars_format::fixed);
  return std::string(plain, fixed.ptr);
}

}  // namespace pellith
