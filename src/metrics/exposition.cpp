/*
 * Turns one metrics snapshot into a page of Prometheus text exposition format. RenderText walks
 * the snapshot in a fixed order and appends to a single string that the helpers receive by
 * reference, so output order is call order. Each family opens with its HELP and TYPE lines, and
 * its samples must follow before the next family opens, since the format wants a family's lines in
 * one group. Families with a single unlabelled value go through the counter and gauge helpers;
 * labelled ones write the header once and then add their samples separately. Nothing is counted or
 * kept here: totals and cumulative buckets must already be in the snapshot.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>

namespace pellith::metrics {

namespace {

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  // Working byte by byte is fine for UTF-8, because the bytes of a multi-byte character never
  // equal one of these three ASCII characters. A raw quote would end the label value early and a
  // raw line feed would split the sample: a"b comes out as a\"b.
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

// The help text is written as it stands, so it must hold no line feed or backslash; double quotes
// need no escape in a HELP line. Call it once per family, even when several groups of samples
// follow, as a repeated header is invalid.
void AppendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void AppendCounter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  AppendFamily(out, name, "counter", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// A template, so that integers and floating-point values each print in their own form instead of
// being converted to one common type.
template <class Number>
void AppendGauge(std::string& out, std::string_view name, std::string_view help, Number value) {
  AppendFamily(out, name, "gauge", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// The samples of one histogram; `labels` ("name=\"value\"," each, or empty) go before le.
void AppendHistogramSamples(std::string& out, std::string_view name, std::string_view labels,
                            const HistogramSnapshot& h) {
  // The counts are printed as found, not summed here, so `cumulative` needs at least one entry per
  // bound, and its last entry must be the total. With bounds 0.1 and 0.5 and cumulative 3, 5, 6,
  // the buckets read 3 and 5, then +Inf and _count both read 6.
  for (std::size_t i = 0; i < h.upperBounds.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels, h.upperBounds[i],
                   h.cumulative[i]);
  }
  // back() on an empty vector is undefined, so a histogram without counts reports 0.
  const std::uint64_t count = h.cumulative.empty() ? 0 : h.cumulative.back();
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels, count);
  // The buckets need the comma in `labels` because le follows it; _sum and _count have no further
  // label. Thus a="b", becomes {a="b"} here, and without labels the braces are left out. The check
  // also keeps remove_suffix from running on an empty view.
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", name, h.sum, name, count);
  } else {
    labels.remove_suffix(1);  // the trailing comma
    fmt::format_to(std::back_inserter(out), "{}_sum{{{}}} {}\n{}_count{{{}}} {}\n", name, labels, h.sum, name, labels,
                   count);
  }
}

void AppendHistogram(std::string& out, std::string_view name, std::string_view help, const HistogramSnapshot& h) {
  AppendFamily(out, name, "histogram", help);
  AppendHistogramSamples(out, name, "", h);
}

// One sample per status: the pre-declared ones (0 until counted) and any other counted, ascending.
// `labels` ("name=\"value\"," each, or empty) go before code.
void AppendStatusSamples(std::string& out, std::string_view name, std::string_view labels,
                         std::span<const int> declared, const std::vector<std::pair<int, std::uint64_t>>& counted) {
  // Works on a copy, as the snapshot is read-only. With 200 and 500 declared and 404 counted twice
  // and 200 seven times, the samples are 200: 7, 404: 2, 500: 0. Printing the zeros lets a series
  // exist before its first event, so a later rise from 0 can be seen.
  std::vector<std::pair<int, std::uint64_t>> all(counted);
  for (const int status : declared) {
    if (std::none_of(all.begin(), all.end(), [&](const auto& c) { return c.first == status; })) {
      all.emplace_back(status, 0);
    }
  }
  // Pairs compare by status first, which gives the ascending order whatever order the counts
  // arrived in.
  std::sort(all.begin(), all.end());
  for (const auto& [status, n] : all) {
    fmt::format_to(std::back_inserter(out), "{}{{{}code=\"{}\"}} {}\n", name, labels, status, n);
  }
}

}  // namespace

std::string RenderText(const Snapshot& s) {
  std::string out;
  // Only a starting capacity to spare early reallocations; the string grows beyond it when needed.
  out.reserve(4096);

  AppendFamily(out, "pellith_bundle_requests_total", "counter",
               "Requests to POST /decision/bundle answered by the bundle handler, by HTTP status code.");
  AppendStatusSamples(out, "pellith_bundle_requests_total", "", kBundleStatuses, s.bundleRequests);
  AppendFamily(out, "pellith_bundle_duration_seconds", "histogram",
               "Time the bundle handler took to produce its answer, in seconds, by outcome (success: 2xx, "
               "client_error: 4xx, server_error: 5xx).");
  // The index picks both the name and the histogram, so `kOutcomeNames` and `bundleSeconds` must
  // keep the same order. The formatted label string is a temporary that lives until the call
  // returns, long enough for the view taken of it.
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    AppendHistogramSamples(out, "pellith_bundle_duration_seconds", fmt::format("outcome=\"{}\",", kOutcomeNames[i]),
                           s.bundleSeconds[i]);
  }

  AppendFamily(out, "pellith_http_responses_total", "counter",
               "Answers written, by listener (service or admin) and HTTP status code, whoever made them: the "
               "handlers, the router (301, 404) and the HTTP layer's refusals (400, 408, 413, 431, ...).");
  // Both listeners share one header and one declared list, so each shows the same pre-declared
  // codes; the label keeps their series apart.
  AppendStatusSamples(out, "pellith_http_responses_total", "listener=\"service\",", kResponseStatuses,
                      s.serviceResponses);
  AppendStatusSamples(out, "pellith_http_responses_total", "listener=\"admin\",", kResponseStatuses, s.adminResponses);

  AppendFamily(out, "pellith_tracking_requests_total", "counter", "Requests to the tracking endpoints, by path.");
  // Doubled braces print as single ones in a fmt format string.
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
  // The conditional passes an int: fmt prints a bool as true or false, which is not a valid sample
  // value.
  AppendGauge(out, "pellith_bus_connected", "1 while the bus connection is up, else 0.", s.bus.connected ? 1 : 0);
  AppendCounter(out, "pellith_bus_publish_failures_total", "Status publications on the bus that failed.",
                s.bus.publishFailures);
  AppendCounter(out, "pellith_bus_reconnects_total", "Times the bus connection was re-established.", s.bus.reconnects);
  AppendCounter(out, "pellith_bus_disconnects_total", "Times the bus connection was lost.", s.bus.disconnects);
  AppendGauge(out, "pellith_bus_buffered_bytes",
              "Bytes of statuses the bus client holds and has not sent yet: what waits for the socket, or, "
              "while it reconnects, what it keeps for the new connection (8 MiB at most).",
              s.bus.bufferedBytes);
  AppendFamily(out, "pellith_health_ok", "gauge",
               "1 when the latest health check (GET /healthz, and one every 10 s) could read the store, else 0; "
               "absent before the first check has ended.");
  // A negative value means no result yet. The header still appears, but no sample does, so a
  // scraper sees no data instead of a false 0.
  if (s.healthOk >= 0) fmt::format_to(std::back_inserter(out), "pellith_health_ok {}\n", s.healthOk);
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
  AppendGauge(out, "pellith_http_max_connections",
              "Client connections the service port keeps open at once (PELLITH_MAX_CONNECTIONS).", s.maxConnections);
  AppendCounter(out, "pellith_http_connections_refused_total",
                "Connections to the service port closed at once because pellith_http_max_connections were open.",
                s.refusedConnections);
  AppendGauge(out, "pellith_http_buffered_bytes",
              "Bytes held by requests being read, against pellith_http_max_buffered_bytes.", s.bufferedBytes);
  AppendGauge(out, "pellith_http_max_buffered_bytes",
              "Bytes requests being read may hold, all connections together (PELLITH_MAX_BUFFERED_BYTES).",
              s.maxBufferedBytes);
  AppendFamily(out, "pellith_http_heavy_jobs", "gauge",
               "Bundles that use a core for long, given a thread of their own so as not to hold up quick ones: "
               "running (state=\"running\", at most half the worker threads) or waiting for their turn "
               "(state=\"waiting\").");
  fmt::format_to(std::back_inserter(out),
                 "pellith_http_heavy_jobs{{state=\"running\"}} {}\n"
                 "pellith_http_heavy_jobs{{state=\"waiting\"}} {}\n",
                 s.heavyRunning, s.heavyWaiting);

  AppendFamily(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  // Written by hand because AppendCounter takes an unsigned integer and would cut off the
  // fraction: 1.75 would be shown as 1.
  fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {}\n", s.process.cpuSeconds);
  AppendGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", s.process.residentBytes);
  AppendGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", s.process.virtualBytes);
  AppendGauge(out, "process_open_fds", "Number of open file descriptors.", s.process.openFds);
  AppendGauge(out, "process_max_fds", "Maximum number of open file descriptors (-1: no limit).", s.process.maxFds);
  AppendGauge(out, "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
              s.startTimeSeconds);

  AppendFamily(out, "pellith_build_info", "gauge", "Always 1; the labels name the running build.");
  // Assembled by appending so that version and revision, which are not literals in this code, pass
  // through the escaping. An empty revision still yields the label, with an empty value.
  out.append("pellith_build_info{version=\"");
  AppendLabelValue(out, s.version);
  out.append("\",revision=\"");
  AppendLabelValue(out, s.revision);
  out.append("\"} 1\n");
  return out;
}

}  // namespace pellith::metrics
