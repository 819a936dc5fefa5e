#include "common/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace pellith {
namespace {

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// UsableCpuCount() on a fresh thread allowed only the first `n` of `cpus`; -1 when it cannot be set.
int CountOnThreadLimitedTo(const std::vector<int>& cpus, std::size_t n) {
  int counted = -1;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) counted = static_cast<int>(UsableCpuCount());
  }).join();
  return counted;
}

TEST(UsableCpuCount, IsTheAffinityMaskNotTheMachine) {
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(UsableCpuCount(), cpus.size());
  EXPECT_LE(UsableCpuCount(), std::thread::hardware_concurrency());

  EXPECT_EQ(CountOnThreadLimitedTo(cpus, 1), 1);
  if (cpus.size() >= 3) {
    EXPECT_EQ(CountOnThreadLimitedTo(cpus, 3), 3);
  }
}

}  // namespace
}  // namespace pellith
