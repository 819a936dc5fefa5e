#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace pellith {

// The integer that the whole of `text` spells in decimal (an optional leading '-' for signed
// types; no spaces, no '+'), or nothing when it spells none or one out of T's range.
template <class T>
std::optional<T> ParseWholeNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace pellith
