/*
 * Counts what the request handlers report and copies the figures into a Snapshot for a scrape.
 * Counters are added and loaded one by one with relaxed order, so a copy made while a request is
 * being counted may show its status but not yet its latency. Fill resets nothing, so counts run on
 * from scrape to scrape.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cstddef>

namespace pellith::metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr double kNanosPerSecond = 1e9;

// Bundle answers take from well under a millisecond (a few decisions) to seconds (a locked database
// waiting out its busy timeout) and minutes (a deep walk of a large graph without an index).
// In nanoseconds: 0.5 ms to 300 s.
std::vector<std::uint64_t> BundleNanosBounds() {
  return {500'000,       1'000'000,      2'500'000,      5'000'000,      10'000'000,      25'000'000,
          50'000'000,    100'000'000,    250'000'000,    500'000'000,    1'000'000'000,   2'500'000'000,
          5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000, 120'000'000'000, 300'000'000'000};
}

std::vector<std::uint64_t> WalkDecisionBounds() {
  return {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
}

}  // namespace

ServiceMetrics::ServiceMetrics()
    : bundleNanos_{Histogram(BundleNanosBounds()), Histogram(BundleNanosBounds()), Histogram(BundleNanosBounds())},
      walkDecisions_(WalkDecisionBounds()) {}

void ServiceMetrics::CountBundle(int status, std::chrono::nanoseconds latency) {
  // The status indexes an array of 600 slots, so it is brought into range before slot and outcome
  // are chosen. A 404 after 3 ms adds one to slot 404 and goes to the client-error histogram, into
  // the bucket bounded by 5 ms.
  if (status < 100 || status >= kStatusLimit) status = 500;
  bundleByStatus_[static_cast<std::size_t>(status)].fetch_add(1, kRelaxed);
  // A negative duration would become a huge unsigned number in the cast and distort the sum, hence
  // the floor of 0.
  bundleNanos_[static_cast<std::size_t>(OutcomeOf(status))].Observe(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count())));
}

void ServiceMetrics::CountTrackingMetrics() { trackingMetrics_.fetch_add(1, kRelaxed); }

void ServiceMetrics::CountTrackingOperations() { trackingOperations_.fetch_add(1, kRelaxed); }

void ServiceMetrics::CountWalk(std::uint64_t reached, std::uint64_t skippedRows, std::uint64_t skippedAncestors) {
  walkDecisions_.Observe(reached);
  // Adding zero would still write to the shared cache line, so it is skipped.
  if (skippedRows != 0) skippedRows_.fetch_add(skippedRows, kRelaxed);
  if (skippedAncestors != 0) skippedAncestors_.fetch_add(skippedAncestors, kRelaxed);
}

void ServiceMetrics::Fill(Snapshot& out) const {
  out.bundleRequests.clear();
  for (int status = 100; status < kStatusLimit; ++status) {
    const std::uint64_t n = bundleByStatus_[static_cast<std::size_t>(status)].load(kRelaxed);
    if (n != 0) out.bundleRequests.emplace_back(status, n);
  }
  for (std::size_t i = 0; i < kOutcomeCount; ++i) out.bundleSeconds[i] = bundleNanos_[i].Snap(kNanosPerSecond);
  out.walkDecisions = walkDecisions_.Snap(1);
  out.skippedRows = skippedRows_.load(kRelaxed);
  out.skippedAncestors = skippedAncestors_.load(kRelaxed);
  out.trackingMetricsRequests = trackingMetrics_.load(kRelaxed);
  out.trackingOperationsRequests = trackingOperations_.load(kRelaxed);
}

}  // namespace pellith::metrics
