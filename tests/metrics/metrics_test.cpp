/*
 * Tests the counting side: CountBundle, CountWalk and CountTrackingMetrics add to a
 * ServiceMetrics, and Fill copies the totals into a Snapshot whose fields are compared. The cases
 * cover odd statuses and latencies, the choice of histogram by outcome, and counting from several
 * threads at once. Histogram counts are cumulative, so the last entry is the number of all
 * observations.
 */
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
  // Four statuses outside the range and a real 500 make five requests under 500. Only statuses
  // that were counted appear in the Snapshot.
  for (int status : {0, 99, 600, -1, 500}) m.CountBundle(status, std::chrono::nanoseconds(-5));
  Snapshot s;
  m.Fill(s);
  EXPECT_EQ(s.bundleRequests, (std::vector<std::pair<int, std::uint64_t>>{{500, 5}}));
  // A negative latency is counted as zero, with the server's errors.
  EXPECT_EQ(s.bundleSeconds[static_cast<std::size_t>(Outcome::kServerError)].sum, 0);
  EXPECT_EQ(s.bundleSeconds[static_cast<std::size_t>(Outcome::kServerError)].cumulative.back(), 5u);
}

TEST(ServiceMetricsTest, LatencyGoesToTheHistogramOfItsOutcome) {
  ServiceMetrics m;
  m.CountBundle(200, std::chrono::milliseconds(1));
  m.CountBundle(404, std::chrono::milliseconds(2));
  m.CountBundle(400, std::chrono::milliseconds(3));
  m.CountBundle(500, std::chrono::seconds(200));
  Snapshot s;
  m.Fill(s);
  const auto& success = s.bundleSeconds[static_cast<std::size_t>(Outcome::kSuccess)];
  const auto& client = s.bundleSeconds[static_cast<std::size_t>(Outcome::kClientError)];
  const auto& server = s.bundleSeconds[static_cast<std::size_t>(Outcome::kServerError)];
  EXPECT_EQ(success.cumulative.back(), 1u);
  EXPECT_DOUBLE_EQ(success.sum, 0.001);
  EXPECT_EQ(client.cumulative.back(), 2u);
  // The 404 and the 400 share one histogram: 2 ms + 3 ms = 0.005 s.
  EXPECT_DOUBLE_EQ(client.sum, 0.005);
  EXPECT_EQ(server.cumulative.back(), 1u);
  // 200 s lands in the 300 s bucket, the last one before +Inf.
  ASSERT_GE(server.upperBounds.size(), 2u);
  EXPECT_EQ(server.upperBounds.back(), 300);
  // cumulative[i] belongs to upperBounds[i]. The bound before 300 is below 200 s and still has 0.
  // The size check above keeps this unsigned subtraction from wrapping.
  EXPECT_EQ(server.cumulative[server.upperBounds.size() - 2], 0u);
  EXPECT_EQ(server.cumulative[server.upperBounds.size() - 1], 1u);
}

TEST(ServiceMetricsTest, OutcomesFollowTheStatusClass) {
  EXPECT_EQ(OutcomeOf(200), Outcome::kSuccess);
  EXPECT_EQ(OutcomeOf(301), Outcome::kSuccess);
  EXPECT_EQ(OutcomeOf(400), Outcome::kClientError);
  EXPECT_EQ(OutcomeOf(499), Outcome::kClientError);
  EXPECT_EQ(OutcomeOf(500), Outcome::kServerError);
  // A redirect counts as success, but a 1xx status goes with the server's errors.
  EXPECT_EQ(OutcomeOf(100), Outcome::kServerError);
}

TEST(MetricsConcurrencyTest, CountsFromManyThreadsAddUpExactly) {
  ServiceMetrics m;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads count 200 and odd ones 404, so each status gets 4 * 20000 = 80000 requests.
        m.CountBundle(t % 2 == 0 ? 200 : 404, std::chrono::microseconds(1));
        m.CountWalk(3, 1, 0);
        m.CountTrackingMetrics();
      }
    });
  }
  Snapshot mid;
  // The figures in mid are not compared, since they depend on how far the threads have got.
  m.Fill(mid);  // a scrape while counting is going on must be safe
  for (auto& th : threads) th.join();
  Snapshot s;
  m.Fill(s);
  const std::uint64_t half = std::uint64_t{kThreads / 2} * kEach;
  EXPECT_EQ(s.bundleRequests, (std::vector<std::pair<int, std::uint64_t>>{{200, half}, {404, half}}));
  const auto& success = s.bundleSeconds[static_cast<std::size_t>(Outcome::kSuccess)];
  const auto& client = s.bundleSeconds[static_cast<std::size_t>(Outcome::kClientError)];
  EXPECT_EQ(success.cumulative.back(), half);
  EXPECT_EQ(client.cumulative.back(), half);
  // 160000 requests of one microsecond make 0.16 s. The comparison allows only a few units in the
  // last place, so rounding errors must not pile up in the sum.
  EXPECT_DOUBLE_EQ(success.sum + client.sum, 2 * half * 1e-6);
  EXPECT_EQ(s.walkDecisions.cumulative.back(), 2 * half);
  EXPECT_EQ(s.walkDecisions.sum, 3.0 * 2 * half);
  EXPECT_EQ(s.skippedRows, 2 * half);
  EXPECT_EQ(s.trackingMetricsRequests, 2 * half);
}

}  // namespace
}  // namespace pellith::metrics
