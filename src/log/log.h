#pragma once

#include <fmt/format.h>

#include <string_view>

namespace pellith::log {

// Writes one line to standard error, prefixed with the local time as "YYYY/MM/DD HH:MM:SS ".
// Each line goes out in a single write, so lines from concurrent threads never interleave.
void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pellith::log
