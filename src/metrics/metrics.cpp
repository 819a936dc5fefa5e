/*
 * Counts bundle requests, walks and tracking requests in atomics that request threads can update
 * without a lock, and renders the figures as Prometheus text. The counting methods update the
 * atomics, Fill copies them into a Snapshot, and RenderText formats that Snapshot without touching
 * the live counters. Fill leaves the bus, connection, thread, start-time and build fields alone,
 * so they have to be set separately before rendering. Histograms count in whole units such as
 * nanoseconds and are scaled only when a snapshot is taken.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace pellith::metrics {

namespace {

// Relaxed order is enough because no counter guards other data; a reader may see one of two
// related updates without the other.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr double kNanosPerSecond = 1e9;

// Bundle answers take from well under a millisecond (a few decisions) to seconds (deep walks without
// an index, or a locked database waiting out its busy timeout).
// In nanoseconds: 0.5 ms to 10 s.
std::vector<std::uint64_t> BundleNanosBounds() {
  return {500'000,     1'000'000,   2'500'000,   5'000'000,     10'000'000,    25'000'000,    50'000'000,
          100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
}

// Both bound lists must stay in ascending order, because Observe runs a binary search over them.
std::vector<std::uint64_t> WalkDecisionBounds() {
  return {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
}

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  // A raw quote would end the label value early and a raw line feed would split the sample line.
  for (const char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Goes once before the samples of a family. The help text is written unescaped, so it must not
// contain a line feed.
void AppendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void AppendCounter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  AppendFamily(out, name, "counter", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

void AppendGauge(std::string& out, std::string_view name, std::string_view help, std::int64_t value) {
  AppendFamily(out, name, "gauge", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// Expects cumulative to hold one entry more than upperBounds, the last being the total. Bounds 1
// and 2 with cumulative 3, 5, 6 print 3 and 5 for the bounds, then 6 for both +Inf and _count,
// which therefore always agree. An empty snapshot prints a total of 0.
void AppendHistogram(std::string& out, std::string_view name, std::string_view help, const HistogramSnapshot& h) {
  AppendFamily(out, name, "histogram", help);
  for (std::size_t i = 0; i < h.upperBounds.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, h.upperBounds[i], h.cumulative[i]);
  }
  const std::uint64_t count = h.cumulative.empty() ? 0 : h.cumulative.back();
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, count, name,
                 h.sum, name, count);
}

// Boot time plus the process's start in clock ticks after boot (field 22 of /proc/self/stat).
std::optional<double> StartTimeFromProc() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat;
  if (!std::getline(statFile, stat)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses; the fields after it follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long startTicks = 0;
  // Counting starts at 3 because the first field after the ')' is field 3: in "42 (a b) S 1", S is
  // field 3 and 1 is field 4.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      startTicks = std::stoull(field);
      break;
    }
  }
  // Zero stands for a line that ended before field 22; the caller then falls back to the current
  // time.
  if (startTicks == 0) return std::nullopt;
  std::ifstream procStat("/proc/stat");
  unsigned long long bootTime = 0;
  for (std::string line; std::getline(procStat, line);) {
    if (line.rfind("btime ", 0) == 0) {
      bootTime = std::stoull(line.substr(6));
      break;
    }
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (bootTime == 0 || ticksPerSecond <= 0) return std::nullopt;
  // With a boot time of 1700000000, 12345 ticks and 100 ticks per second this gives 1700000123.45;
  // dividing as doubles keeps the fraction.
  return static_cast<double>(bootTime) + static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
}

}  // namespace

// The static is initialised once, even with concurrent first calls, so the value never changes
// between scrapes. If /proc gives no answer, it is the time of the first call.
double ProcessStartTimeSeconds() {
  static const double kStart = [] {
    try {
      if (auto fromProc = StartTimeFromProc()) return *fromProc;
    } catch (...) {
      // A field that is not a number: fall back to now.
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }();
  return kStart;
}

// buckets_ takes its size from upperBounds_, not from the moved-from parameter, so upperBounds_
// must be declared before it in the class. The extra slot counts values above the last bound, and
// make_unique starts the slots at zero.
Histogram::Histogram(std::vector<std::uint64_t> upperBounds)
    : upperBounds_(std::move(upperBounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(upperBounds_.size() + 1)) {}

// lower_bound finds the first bound not below the value, so a value equal to a bound counts under
// it, as "le" requires. With the walk bounds, 2 goes to slot 1, 3 to slot 2 (bound 5), and 10001
// to the extra slot 13.
void Histogram::Observe(std::uint64_t value) {
  const auto bucket = static_cast<std::size_t>(std::lower_bound(upperBounds_.begin(), upperBounds_.end(), value) -
                                               upperBounds_.begin());
  buckets_[bucket].fetch_add(1, kRelaxed);
  sum_.fetch_add(value, kRelaxed);
}

// Turns the separate slot counts into running totals: 1, 0, 2 become 1, 1, 3. An Observe running
// meanwhile may show up in the sum but not in the counts, or the reverse.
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

ServiceMetrics::ServiceMetrics() : bundleNanos_(BundleNanosBounds()), walkDecisions_(WalkDecisionBounds()) {}

void ServiceMetrics::CountBundle(int status, std::chrono::nanoseconds latency) {
  // Codes outside the range are counted as 500, which keeps the array index below kStatusLimit.
  if (status < 100 || status >= kStatusLimit) status = 500;
  bundleByStatus_[static_cast<std::size_t>(status)].fetch_add(1, kRelaxed);
  // A negative latency is raised to 0, since the unsigned cast would turn it into a huge value and
  // spoil the sum.
  bundleNanos_.Observe(static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency.count())));
}

void ServiceMetrics::CountTrackingMetrics() { trackingMetrics_.fetch_add(1, kRelaxed); }

void ServiceMetrics::CountTrackingOperations() { trackingOperations_.fetch_add(1, kRelaxed); }

void ServiceMetrics::CountWalk(std::uint64_t reached, std::uint64_t skippedRows, std::uint64_t skippedAncestors) {
  // A walk that reached 0 decisions is observed too, and falls under bound 1.
  walkDecisions_.Observe(reached);
  if (skippedRows != 0) skippedRows_.fetch_add(skippedRows, kRelaxed);
  if (skippedAncestors != 0) skippedAncestors_.fetch_add(skippedAncestors, kRelaxed);
}

void ServiceMetrics::Fill(Snapshot& out) const {
  // Clearing first lets a caller reuse a Snapshot without doubling its rows. Codes come out in
  // ascending order, and those never counted are left out.
  out.bundleRequests.clear();
  for (int status = 100; status < kStatusLimit; ++status) {
    const std::uint64_t n = bundleByStatus_[static_cast<std::size_t>(status)].load(kRelaxed);
    if (n != 0) out.bundleRequests.emplace_back(status, n);
  }
  out.bundleSeconds = bundleNanos_.Snap(kNanosPerSecond);
  out.walkDecisions = walkDecisions_.Snap(1);
  out.skippedRows = skippedRows_.load(kRelaxed);
  out.skippedAncestors = skippedAncestors_.load(kRelaxed);
  out.trackingMetricsRequests = trackingMetrics_.load(kRelaxed);
  out.trackingOperationsRequests = trackingOperations_.load(kRelaxed);
}

std::string RenderText(const Snapshot& s) {
  std::string out;
  out.reserve(4096);

  AppendFamily(out, "pellith_bundle_requests_total", "counter",
               "Requests to POST /decision/bundle answered by the bundle handler, by HTTP status code.");
  for (const auto& [status, n] : s.bundleRequests) {
    fmt::format_to(std::back_inserter(out), "pellith_bundle_requests_total{{code=\"{}\"}} {}\n", status, n);
  }
  AppendHistogram(out, "pellith_bundle_duration_seconds",
                  "Time the bundle handler took to produce its answer, in seconds.", s.bundleSeconds);

  AppendFamily(out, "pellith_tracking_requests_total", "counter", "Requests to the tracking endpoints, by path.");
  fmt::format_to(std::back_inserter(out),
                 "pellith_tracking_requests_total{{path=\"/tamberlo/metrics\"}} {}\n"
                 "pellith_tracking_requests_total{{path=\"/tamberlo/operations\"}} {}\n",
                 s.trackingMetricsRequests, s.trackingOperationsRequests);

  AppendHistogram(out, "pellith_walk_decisions_reached", "Decisions read and scored by one provenance walk.",
                  s.walkDecisions);
  AppendFamily(out, "pellith_walk_decisions_skipped_total", "counter",
               "Decisions skipped during walks because their row (reason=\"row\") or their ancestor list "
               "(reason=\"ancestors\") could not be read.");
  // Both reasons are printed even at zero, unlike the status codes above, so these series exist
  // from the first scrape.
  fmt::format_to(std::back_inserter(out),
                 "pellith_walk_decisions_skipped_total{{reason=\"row\"}} {}\n"
                 "pellith_walk_decisions_skipped_total{{reason=\"ancestors\"}} {}\n",
                 s.skippedRows, s.skippedAncestors);

  AppendGauge(out, "pellith_operations_active", "Bundle operations being tracked right now.", s.operationsActive);
  AppendGauge(out, "pellith_bus_connected", "1 while the bus connection is up, else 0.", s.bus.connected ? 1 : 0);
  AppendCounter(out, "pellith_bus_publish_failures_total", "Status publications on the bus that failed.",
                s.bus.publishFailures);
  AppendCounter(out, "pellith_bus_reconnects_total", "Times the bus connection was re-established.", s.bus.reconnects);
  AppendCounter(out, "pellith_bus_disconnects_total", "Times the bus connection was lost.", s.bus.disconnects);
  AppendGauge(out, "pellith_http_open_connections", "Client connections open on the service port.", s.openConnections);
  AppendGauge(out, "pellith_http_io_threads", "Threads serving the network side.", s.ioThreads);
  AppendGauge(out, "pellith_http_worker_threads", "Threads running the bundle handler.", s.workerThreads);

  AppendFamily(out, "process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.");
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {}\n", s.startTimeSeconds);

  AppendFamily(out, "pellith_build_info", "gauge", "Always 1; the labels name the running build.");
  out.append("pellith_build_info{version=\"");
  // The version and revision are the only strings from the Snapshot used as label values, so they
  // go through escaping.
  AppendLabelValue(out, s.version);
  out.append("\",revision=\"");
  AppendLabelValue(out, s.revision);
  out.append("\"} 1\n");
  return out;
}

}  // namespace pellith::metrics
