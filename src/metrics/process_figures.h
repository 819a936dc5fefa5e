#pragma once

#include <cstdint>

namespace pellith::metrics {

// The process's own figures as Prometheus clients name them (process_*), read afresh on each call.
struct ProcessFigures {
  double cpuSeconds = 0;            // user and system time of all threads
  std::uint64_t residentBytes = 0;  // resident set
  std::uint64_t virtualBytes = 0;   // address space
  std::int64_t openFds = 0;         // open file descriptors
  std::int64_t maxFds = 0;          // the soft limit on them
};

// Reads them from getrusage, /proc/self/statm, /proc/self/fd and getrlimit; a figure that cannot be
// read stays 0.
ProcessFigures ReadProcessFigures();

}  // namespace pellith::metrics
