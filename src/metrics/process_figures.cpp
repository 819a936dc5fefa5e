/*
 * Gathers the process's CPU time, memory and descriptor figures from one kernel source after
 * another. The sources are independent: one that fails leaves its own fields at their defaults,
 * and the others are still read.
 */
#include "metrics/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace pellith::metrics {

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Entries of /proc/self/fd but "." and "..", less the one that reading the directory opens.
std::int64_t CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) f.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);

  // statm: the sizes in pages, the address space first, then the resident set.
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re"); statm != nullptr) {
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    // Both numbers must parse before either is used. With pages of 4096 bytes, a resident count of
    // 2560 becomes 10485760 bytes.
    if (std::fscanf(statm, "%llu %llu", &sizePages, &residentPages) == 2) {
      const long pageSize = sysconf(_SC_PAGESIZE);
      if (pageSize > 0) {
        f.virtualBytes = sizePages * static_cast<unsigned long long>(pageSize);
        f.residentBytes = residentPages * static_cast<unsigned long long>(pageSize);
      }
    }
    std::fclose(statm);
  }

  f.openFds = CountOpenFds();
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // An unlimited process shows -1, which keeps it apart from the 0 of a limit that could not be
    // read.
    f.maxFds = files.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(files.rlim_cur);
  }
  return f;
}

}  // namespace pellith::metrics
