#include "metrics/exposition.h"

#include <fmt/format.h>

#include <iterator>

namespace pellith::metrics {

namespace {

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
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

void AppendHistogram(std::string& out, std::string_view name, std::string_view help, const HistogramSnapshot& h) {
  AppendFamily(out, name, "histogram", help);
  for (std::size_t i = 0; i < h.upperBounds.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, h.upperBounds[i], h.cumulative[i]);
  }
  const std::uint64_t count = h.cumulative.empty() ? 0 : h.cumulative.back();
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, count, name,
                 h.sum, name, count);
}

}  // namespace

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
  AppendFamily(out, "pellith_http_timeouts_total", "counter",
               "Connections closed because the client took too long: with a request head (phase=\"header\") or "
               "body (phase=\"body\") unfinished, answered 408, or waiting idle (phase=\"idle\").");
  fmt::format_to(std::back_inserter(out),
                 "pellith_http_timeouts_total{{phase=\"header\"}} {}\n"
                 "pellith_http_timeouts_total{{phase=\"body\"}} {}\n"
                 "pellith_http_timeouts_total{{phase=\"idle\"}} {}\n",
                 s.timeouts.header, s.timeouts.body, s.timeouts.idle);
  AppendCounter(out, "pellith_log_lines_dropped_total",
                "Log lines dropped because standard error did not take them in time.", s.logLinesDropped);
  AppendGauge(out, "pellith_http_io_threads", "Threads serving the network side.", s.ioThreads);
  AppendGauge(out, "pellith_http_worker_threads", "Threads running the bundle handler.", s.workerThreads);

  AppendFamily(out, "process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.");
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {}\n", s.startTimeSeconds);

  AppendFamily(out, "pellith_build_info", "gauge", "Always 1; the labels name the running build.");
  out.append("pellith_build_info{version=\"");
  AppendLabelValue(out, s.version);
  out.append("\",revision=\"");
  AppendLabelValue(out, s.revision);
  out.append("\"} 1\n");
  return out;
}

}  // namespace pellith::metrics
