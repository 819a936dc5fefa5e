/*
 * Draws ids from one shared generator on eight threads at once, then checks after the joins that
 * each thread saw rising numbers and that all 16000 differ.
 */
#include "core/operation_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pellith {
namespace {

TEST(OperationIdsConcurrencyTest, OperationIdsAreUniqueAndIncreasingAcrossThreads) {
  OperationIds operationIds;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own inner vector, so the test itself needs no lock.
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(operationIds.Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<long long> all;
  for (const auto& list : ids) {
    long long previous = 0;
    for (const auto& id : list) {
      ASSERT_EQ(id.rfind("bundle-", 0), 0u) << id;
      // Skips the seven characters of "bundle-".
      const long long nanos = std::stoll(id.substr(7));
      EXPECT_GT(nanos, previous);
      previous = nanos;
      all.insert(nanos);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace pellith
