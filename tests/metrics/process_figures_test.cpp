/*
 * Checks ReadProcessFigures against the running process itself: each test takes a reading, changes
 * something such as open files, memory or CPU use, and compares it with a later reading, or sets
 * the figure beside the system's own answer. The descriptor test needs exact counts, so nothing
 * else in the process may open or close files meanwhile.
 */
#include "metrics/process_figures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace pellith::metrics {
namespace {

TEST(ProcessFigures, OpenDescriptorsFollowOpenAndClose) {
  const ProcessFigures before = ReadProcessFigures();
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const ProcessFigures during = ReadProcessFigures();
  for (const int fd : fds) close(fd);
  const ProcessFigures after = ReadProcessFigures();
  EXPECT_GT(before.openFds, 2);  // the three standard streams at least
  // Exactly five more, so the reading must not leave a descriptor of its own open.
  EXPECT_EQ(during.openFds, before.openFds + 5);
  EXPECT_EQ(after.openFds, before.openFds);
}

TEST(ProcessFigures, TheDescriptorLimitIsTheSoftOne) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // An unlimited soft limit is reported as -1.
  EXPECT_EQ(ReadProcessFigures().maxFds,
            files.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(files.rlim_cur));
}

TEST(ProcessFigures, MemoryGrowsWithPagesTouched) {
  const ProcessFigures before = ReadProcessFigures();
  constexpr std::size_t kBytes = 64u << 20;
  auto block = std::make_unique<char[]>(kBytes);
  // One write in every 4096 bytes touches each page, so the memory becomes resident and not just
  // reserved.
  for (std::size_t i = 0; i < kBytes; i += 4096) block[i] = 1;
  const ProcessFigures during = ReadProcessFigures();
  EXPECT_GT(before.residentBytes, 0u);
  EXPECT_GE(before.virtualBytes, before.residentBytes);
  // Asks for 32 of the 64 MiB, which leaves room for other memory being given back or reused.
  EXPECT_GE(during.residentBytes, before.residentBytes + kBytes / 2);
  EXPECT_GE(during.virtualBytes, before.virtualBytes + kBytes / 2);
  EXPECT_EQ(block[4096], 1);
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Spins until the process has had 150 ms of CPU by the kernel's own clock (a busy machine gives less
// per second of wall time), then the figure must have moved by most of that.
TEST(ProcessFigures, CpuTimeAdvancesWithWork) {
  const ProcessFigures before = ReadProcessFigures();
  // Taken after the first reading, so the spin lies wholly between the two readings.
  const double start = ProcessCpuSeconds();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Being volatile, the counter keeps the compiler from removing the work.
  volatile std::uint64_t spin = 0;
  while (ProcessCpuSeconds() - start < 0.15 && std::chrono::steady_clock::now() < giveUp) spin = spin + 1;
  const ProcessFigures after = ReadProcessFigures();
  // Asks for 0.1 of the 0.15 s, leaving room for a figure with coarser steps than the clock.
  EXPECT_GE(after.cpuSeconds - before.cpuSeconds, 0.1);
}

}  // namespace
}  // namespace pellith::metrics
