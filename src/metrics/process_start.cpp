#include "metrics/process_start.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pellith::metrics {

namespace {

// Boot time plus the process's start in clock ticks after boot (field 22 of /proc/self/stat).
std::optional<double> StartTimeFromProc() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat;
  if (!std::getline(statFile, stat)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses; the fields after it follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long startTicks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      startTicks = std::stoull(field);
      break;
    }
  }
  if (startTicks == 0) return std::nullopt;
  std::ifstream procStat("/proc/stat");
  unsigned long long bootTime = 0;
  for (std::string line; std::getline(procStat, line);) {
    if (line.rfind("btime ", 0) == 0) {
      bootTime = std::stoull(line.substr(6));
      break;
    }
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (bootTime == 0 || ticksPerSecond <= 0) return std::nullopt;
  return static_cast<double>(bootTime) + static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
}

}  // namespace

double ProcessStartTimeSeconds() {
  static const double kStart = [] {
    try {
      if (auto fromProc = StartTimeFromProc()) return *fromProc;
    } catch (...) {
      // A field that is not a number: fall back to now.
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }();
  return kStart;
}

}  // namespace pellith::metrics
