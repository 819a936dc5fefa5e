#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace pellith::metrics {

// A histogram copied out for rendering, already in its base unit.
struct HistogramSnapshot {
  std::vector<double> upperBounds;        // ascending, without +Inf
  std::vector<std::uint64_t> cumulative;  // one per bound, then the +Inf bucket (the total count)
  double sum = 0;
};

// A histogram over whole-numbered observations (nanoseconds, decisions) with fixed bucket bounds, so an
// observation is two relaxed adds. Snap() converts to the base unit: `unit` observations make one
// (1e9 for nanoseconds to seconds, 1 for plain counts).
class Histogram {
 public:
  explicit Histogram(std::vector<std::uint64_t> upperBounds);

  void Observe(std::uint64_t value);
  HistogramSnapshot Snap(double unit) const;

 private:
  std::vector<std::uint64_t> upperBounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one per bound and +Inf, not cumulative
  std::atomic<std::uint64_t> sum_{0};
};

}  // namespace pellith::metrics
