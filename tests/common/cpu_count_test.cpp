/*
 * Checks that the usable CPU count follows the affinity mask, by comparing it with the allowed
 * CPUs and again while confined to fewer.
 */
#include "common/cpu_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/cpu_affinity.h"

namespace pellith {
namespace {

TEST(UsableCpuCount, IsTheAffinityMaskNotTheMachine) {
  const std::vector<int> cpus = test::AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(UsableCpuCount(), cpus.size());
  EXPECT_LE(UsableCpuCount(), std::thread::hardware_concurrency());

  for (const std::size_t n : {std::size_t{1}, std::size_t{3}}) {
    // With fewer CPUs allowed than n, the confinement cannot be set up, so this size is passed
    // over.
    if (n > cpus.size()) continue;
    unsigned counted = 0;
    ASSERT_TRUE(test::RunOnCpus(cpus, n, [&] { counted = UsableCpuCount(); })) << n;
    EXPECT_EQ(counted, n);
  }
}

}  // namespace
}  // namespace pellith
