/*
 * Sorts observations into buckets as they arrive and leaves the running totals to the moment of a
 * snapshot, so recording stays cheap. Bucket counts and sum are separate relaxed atomics, so a
 * snapshot taken during an Observe may hold one without the other.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace pellith::metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

Histogram::Histogram(std::vector<std::uint64_t> upperBounds)
    : upperBounds_(std::move(upperBounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(upperBounds_.size() + 1)) {}

void Histogram::Observe(std::uint64_t value) {
  // The bounds must be ascending for this search, and they are inclusive: with bounds 1, 2, 5 a
  // value of 2 lands in bucket 1, and 6 in bucket 3, the +Inf one.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(upperBounds_.begin(), upperBounds_.end(), value) -
                                               upperBounds_.begin());
  buckets_[bucket].fetch_add(1, kRelaxed);
  sum_.fetch_add(value, kRelaxed);
}

HistogramSnapshot Histogram::Snap(double unit) const {
  HistogramSnapshot out;
  out.upperBounds.reserve(upperBounds_.size());
  out.cumulative.reserve(upperBounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= upperBounds_.size(); ++i) {
    running += buckets_[i].load(kRelaxed);
    out.cumulative.push_back(running);
    // Dividing (not multiplying by 1/unit) gives the double nearest to the bound, so 500000 ns
    // prints as 0.0005.
    if (i < upperBounds_.size()) out.upperBounds.push_back(static_cast<double>(upperBounds_[i]) / unit);
  }
  out.sum = static_cast<double>(sum_.load(kRelaxed)) / unit;
  return out;
}

}  // namespace pellith::metrics
