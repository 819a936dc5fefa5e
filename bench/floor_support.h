#pragma once

// What the two store floors (store_floor, pg_floor) share beside their walks: the start ids, the
// numbers of the command line and the process's own figures.

#include <sys/resource.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace pellith::bench {

// Peak resident set of this process (VmHWM), in KiB; 0 when /proc cannot tell.
inline long PeakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// User and system CPU time of this process so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The start ids of `file`, one a line (trailing spaces and CRs dropped, blank lines skipped).
inline Result<std::vector<std::string>> ReadStartIDs(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Fail("cannot read " + file);
  std::vector<std::string> ids;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) ids.push_back(line);
  }
  if (ids.empty()) return Fail(file + " holds no start ids");
  return ids;
}

// `text` as a whole number or a floating-point one, the whole of it.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    char* end = nullptr;
    std::string s(text);
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size();
  } else {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
  }
}

}  // namespace pellith::bench
