#pragma once

// The service's cumulative figures and their Prometheus text form (exposition format 0.0.4). Request
// handlers count into ServiceMetrics with relaxed atomic adds, never a lock; a scrape copies
// everything into a plain Snapshot and renders that.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellith::metrics {

// A histogram copied out for rendering, already in its base unit.
struct HistogramSnapshot {
  std::vector<double> upperBounds;        // ascending, without +Inf
  std::vector<std::uint64_t> cumulative;  // one per bound, then the +Inf bucket (the total count)
  double sum = 0;
};

struct BusSnapshot {
  std::uint64_t publishFailures = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t disconnects = 0;
  bool connected = false;
};

// Everything one scrape shows.
struct Snapshot {
  std::vector<std::pair<int, std::uint64_t>> bundleRequests;  // by HTTP status, ascending, counted ones only
  HistogramSnapshot bundleSeconds;
  std::uint64_t trackingMetricsRequests = 0;
  std::uint64_t trackingOperationsRequests = 0;
  std::uint64_t skippedRows = 0;
  std::uint64_t skippedAncestors = 0;
  HistogramSnapshot walkDecisions;
  BusSnapshot bus;
  std::int64_t operationsActive = 0;
  std::int64_t openConnections = 0;
  unsigned ioThreads = 0;       // of the service port and the admin listener
  unsigned workerThreads = 0;   // that run the bundle handler
  double startTimeSeconds = 0;  // Unix time
  std::string version;
  std::string revision;  // empty when the build does not know it
};

// The exposition text of a snapshot: # HELP and # TYPE for every family, base units.
std::string RenderText(const Snapshot& snapshot);

// When the process started, in seconds since the Unix epoch (read once from /proc; the time of the
// first call where /proc cannot tell).
double ProcessStartTimeSeconds();

// The Content-Type of RenderText's answer.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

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

// The figures counted on the request path. Every method is safe from any thread and lock-free.
class ServiceMetrics {
 public:
  ServiceMetrics();

  // One answered bundle request; a status outside 100..599 is counted as 500.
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
  alignas(64) Histogram bundleNanos_;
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
