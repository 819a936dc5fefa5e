#pragma once

#include <fmt/format.h>

#include <string_view>

namespace pellith::log {

// Writes one line to standard error, prefixed with the local time as "YYYY/MM/DD HH:MM:SS ".
// Each line goes out in a single write, so lines from concurrent threads never interleave.
void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pellith::log
