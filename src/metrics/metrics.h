#pragma once

// The service's cumulative figures. Request handlers count into ServiceMetrics with relaxed atomic
// adds, never a lock; a scrape copies everything into a plain Snapshot (metrics/exposition.h) and
// renders that.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/histogram.h"

namespace pellith::metrics {

// The figures counted on the request path. Every method is safe from any thread and lock-free.
class ServiceMetrics {
 public:
  ServiceMetrics();

  // One answered bundle request; a status outside 100..599 is counted as 500. Its latency goes to the
  // histogram of its outcome.
  void CountBundle(int status, std::chrono::nanoseconds latency);
  void CountTrackingMetrics();
  void CountTrackingOperations();
  void CountWalk(std::uint64_t reached, std::uint64_t skippedRows, std::uint64_t skippedAncestors);

  // Copies the request-path figures into `out`; the other fields are left alone.
  void Fill(Snapshot& out) const;

 private:
  static constexpr int kStatusLimit = 600;

  // Figures that every bundle touches sit on cache lines of their own, away from each other's writers.
  alignas(64) std::array<std::atomic<std::uint64_t>, kStatusLimit> bundleByStatus_{};
  alignas(64) std::array<Histogram, kOutcomeCount> bundleNanos_;
  alignas(64) Histogram walkDecisions_;
  alignas(64) std::atomic<std::uint64_t> skippedRows_{0};
  std::atomic<std::uint64_t> skippedAncestors_{0};
  alignas(64) std::atomic<std::uint64_t> trackingMetrics_{0};
  std::atomic<std::uint64_t> trackingOperations_{0};
};

// Counts one bundle request however the handler leaves: the status given to Answered(), or 500 when
// it never is (an exception, which the HTTP layer answers with 500).
class BundleRequestRecord {
 public:
  explicit BundleRequestRecord(ServiceMetrics& metrics) : metrics_(metrics), start_(std::chrono::steady_clock::now()) {}
  ~BundleRequestRecord() { metrics_.CountBundle(status_, std::chrono::steady_clock::now() - start_); }
  BundleRequestRecord(const BundleRequestRecord&) = delete;
  BundleRequestRecord& operator=(const BundleRequestRecord&) = delete;

  void Answered(int status) { status_ = status; }

 private:
  ServiceMetrics& metrics_;
  std::chrono::steady_clock::time_point start_;
  int status_ = 500;
};

}  // namespace pellith::metrics
