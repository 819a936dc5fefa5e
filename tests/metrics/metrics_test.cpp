#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace pellith::metrics {
namespace {

TEST(ServiceMetricsTest, StatusesOutsideHttpRangeCountAs500) {
  ServiceMetrics m;
  for (int status : {0, 99, 600, -1, 500}) m.CountBundle(status, std::chrono::nanoseconds(-5));
  Snapshot s;
  m.Fill(s);
  EXPECT_EQ(s.bundleRequests, (std::vector<std::pair<int, std::uint64_t>>{{500, 5}}));
  EXPECT_EQ(s.bundleSeconds.sum, 0);  // a negative latency is counted as zero
}

TEST(MetricsConcurrencyTest, CountsFromManyThreadsAddUpExactly) {
  ServiceMetrics m;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        m.CountBundle(t % 2 == 0 ? 200 : 404, std::chrono::microseconds(1));
        m.CountWalk(3, 1, 0);
        m.CountTrackingMetrics();
      }
    });
  }
  Snapshot mid;
  m.Fill(mid);  // a scrape while counting is going on must be safe
  for (auto& th : threads) th.join();
  Snapshot s;
  m.Fill(s);
  const std::uint64_t half = std::uint64_t{kThreads / 2} * kEach;
  EXPECT_EQ(s.bundleRequests, (std::vector<std::pair<int, std::uint64_t>>{{200, half}, {404, half}}));
  EXPECT_EQ(s.bundleSeconds.cumulative.back(), 2 * half);
  EXPECT_DOUBLE_EQ(s.bundleSeconds.sum, 2 * half * 1e-6);
  EXPECT_EQ(s.walkDecisions.cumulative.back(), 2 * half);
  EXPECT_EQ(s.walkDecisions.sum, 3.0 * 2 * half);
  EXPECT_EQ(s.skippedRows, 2 * half);
  EXPECT_EQ(s.trackingMetricsRequests, 2 * half);
}

}  // namespace
}  // namespace pellith::metrics
