/*
 * Checks the metrics text by a round trip: a Snapshot is rendered with RenderText, read back with
 * ParsePrometheusText, and the parsed families are compared with the figures that went in. Known()
 * builds one filled Snapshot, partly by counting through ServiceMetrics and partly by hand, and
 * the tests of names, values and buckets share it. The other tests start from a default Snapshot
 * to pin down what is written before anything has been counted or set. The expected numbers are
 * worked out from Known(), so a change there must be carried into the tables of those tests.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "support/prometheus.h"

namespace pellith::metrics {
namespace {

using test::FindFamily;
using test::ParsePrometheusText;
using test::PromFamily;
using test::SampleValue;
using Labels = std::map<std::string, std::string>;

// Renders and parses in one step. A parse failure is recorded with the parser's message and an
// empty list is returned, so the calling test runs on; ASSERT_TRUE would not compile here, since
// it needs a function returning void.
std::vector<PromFamily> Parsed(const Snapshot& snapshot) {
  auto families = ParsePrometheusText(RenderText(snapshot));
  EXPECT_TRUE(families) << families.error().message;
  return families ? *families : std::vector<PromFamily>{};
}

// Neighbouring figures are given different values, such as 4, 5 and 6 for the bus counters, so
// that two fields swapped in the renderer show up as wrong numbers.
Snapshot Known() {
  ServiceMetrics m;
  for (int i = 0; i < 3; ++i) m.CountBundle(200, std::chrono::microseconds(300));  // first bucket
  m.CountBundle(404, std::chrono::milliseconds(2));                                // le 0.0025
  m.CountBundle(500, std::chrono::seconds(20));                                    // +Inf only
  m.CountTrackingMetrics();
  m.CountTrackingOperations();
  m.CountTrackingOperations();
  // The three walks give a reached count of 3 and a sum of 1 + 7 + 20000 = 20008. The second
  // argument adds up to 2 skipped for "row", the third to 0 + 1 + 3 = 4 for "ancestors".
  m.CountWalk(1, 0, 0);
  m.CountWalk(7, 2, 1);
  m.CountWalk(20000, 0, 3);
  Snapshot s;
  // Fill brings over what was counted through m; the lines after it set the rest directly. The
  // Snapshot outlives m, so it must hold its own figures and not refer back to the counters.
  m.Fill(s);
  s.bus = BusSnapshot{.publishFailures = 4, .reconnects = 5, .disconnects = 6, .bufferedBytes = 777, .connected = true};
  // 418 is deliberately a status outside kResponseStatuses: it must still get a series of its own,
  // which the sample count in the next but one test relies on.
  s.serviceResponses = {{200, 7}, {301, 1}, {413, 2}, {418, 1}};
  s.adminResponses = {{200, 3}};
  s.process =
      ProcessFigures{.cpuSeconds = 1.5, .residentBytes = 4096, .virtualBytes = 8192, .openFds = 12, .maxFds = 65536};
  s.operationsActive = 2;
  s.openConnections = 9;
  s.timeouts = TimeoutSnapshot{.header = 7, .body = 8, .idle = 10};
  s.logLinesDropped = 11;
  s.ioThreads = 3;
  s.workerThreads = 12;
  s.maxConnections = 900;
  s.refusedConnections = 13;
  s.bufferedBytes = 4096;
  s.maxBufferedBytes = 1u << 20;
  s.heavyRunning = 5;
  s.heavyWaiting = 14;
  // Needs twelve significant digits to survive the text form, so a renderer that printed only six
  // would fail. The fraction .25 is exact in binary, which lets the test compare with plain
  // equality.
  s.startTimeSeconds = 1700000000.25;
  s.version = "1.2.3";
  s.revision = "abc123";
  return s;
}

// Compares the whole list of name and type pairs, so a missing, extra, duplicated or reordered
// family fails. Names here are family names: a counter's samples carry _total on top, as the next
// test shows. pellith_health_ok is expected although Known() leaves healthOk unset, so the family
// is announced even when it has no sample.
TEST(MetricsText, EveryFamilyHasHelpTypeAndItsKind) {
  const auto families = Parsed(Known());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pellith_bundle_requests", "counter"},
      {"pellith_bundle_duration_seconds", "histogram"},
      {"pellith_http_responses", "counter"},
      {"pellith_tracking_requests", "counter"},
      {"pellith_walk_decisions_reached", "histogram"},
      {"pellith_walk_decisions_skipped", "counter"},
      {"pellith_operations_active", "gauge"},
      {"pellith_bus_connected", "gauge"},
      {"pellith_bus_publish_failures", "counter"},
      {"pellith_bus_reconnects", "counter"},
      {"pellith_bus_disconnects", "counter"},
      {"pellith_bus_buffered_bytes", "gauge"},
      {"pellith_health_ok", "gauge"},
      {"pellith_http_open_connections", "gauge"},
      {"pellith_http_timeouts", "counter"},
      {"pellith_log_lines_dropped", "counter"},
      {"pellith_http_io_threads", "gauge"},
      {"pellith_http_worker_threads", "gauge"},
      {"pellith_http_max_connections", "gauge"},
      {"pellith_http_connections_refused", "counter"},
      {"pellith_http_buffered_bytes", "gauge"},
      {"pellith_http_max_buffered_bytes", "gauge"},
      {"pellith_http_heavy_jobs", "gauge"},
      {"process_cpu_seconds", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"pellith_build_info", "gauge"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : families) {
    got.emplace_back(f.name, f.type);
    EXPECT_FALSE(f.help.empty()) << f.name;
  }
  EXPECT_EQ(got, expected);
}

// Looks up single samples by full name and labels. The cases with value 0 are statuses that
// Known() never counted; they show that such series are written out and not left away.
TEST(MetricsText, CountsComeThroughTheParserExactly) {
  const auto f = Parsed(Known());
  struct Case {
    std::string sample;
    Labels labels;
    double value;
  };
  const std::vector<Case> cases = {
      {"pellith_bundle_requests_total", {{"code", "200"}}, 3},
      {"pellith_bundle_requests_total", {{"code", "404"}}, 1},
      {"pellith_bundle_requests_total", {{"code", "500"}}, 1},
      {"pellith_bundle_requests_total", {{"code", "400"}}, 0},
      {"pellith_bundle_requests_total", {{"code", "405"}}, 0},
      {"pellith_bundle_duration_seconds_count", {{"outcome", "success"}}, 3},
      {"pellith_bundle_duration_seconds_count", {{"outcome", "client_error"}}, 1},
      {"pellith_bundle_duration_seconds_count", {{"outcome", "server_error"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "200"}}, 7},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "301"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "413"}}, 2},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "418"}}, 1},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "404"}}, 0},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "401"}}, 0},
      {"pellith_http_responses_total", {{"listener", "service"}, {"code", "408"}}, 0},
      {"pellith_http_responses_total", {{"listener", "admin"}, {"code", "200"}}, 3},
      {"pellith_http_responses_total", {{"listener", "admin"}, {"code", "503"}}, 0},
      {"pellith_bus_buffered_bytes", {}, 777},
      {"process_cpu_seconds_total", {}, 1.5},
      {"process_resident_memory_bytes", {}, 4096},
      {"process_virtual_memory_bytes", {}, 8192},
      {"process_open_fds", {}, 12},
      {"process_max_fds", {}, 65536},
      {"pellith_tracking_requests_total", {{"path", "/tamberlo/metrics"}}, 1},
      {"pellith_tracking_requests_total", {{"path", "/tamberlo/operations"}}, 2},
      {"pellith_walk_decisions_reached_count", {}, 3},
      {"pellith_walk_decisions_reached_sum", {}, 20008},
      {"pellith_walk_decisions_skipped_total", {{"reason", "row"}}, 2},
      {"pellith_walk_decisions_skipped_total", {{"reason", "ancestors"}}, 4},
      {"pellith_bus_publish_failures_total", {}, 4},
      {"pellith_bus_reconnects_total", {}, 5},
      {"pellith_bus_disconnects_total", {}, 6},
      {"pellith_bus_connected", {}, 1},
      {"pellith_operations_active", {}, 2},
      {"pellith_http_open_connections", {}, 9},
      {"pellith_http_timeouts_total", {{"phase", "header"}}, 7},
      {"pellith_http_timeouts_total", {{"phase", "body"}}, 8},
      {"pellith_http_timeouts_total", {{"phase", "idle"}}, 10},
      {"pellith_log_lines_dropped_total", {}, 11},
      {"pellith_http_io_threads", {}, 3},
      {"pellith_http_worker_threads", {}, 12},
      {"pellith_http_max_connections", {}, 900},
      {"pellith_http_connections_refused_total", {}, 13},
      {"pellith_http_buffered_bytes", {}, 4096},
      {"pellith_http_max_buffered_bytes", {}, 1u << 20},
      {"pellith_http_heavy_jobs", {{"state", "running"}}, 5},
      {"pellith_http_heavy_jobs", {{"state", "waiting"}}, 14},
      {"process_start_time_seconds", {}, 1700000000.25},
      {"pellith_build_info", {{"version", "1.2.3"}, {"revision", "abc123"}}, 1},
  };
  for (const auto& c : cases) {
    // SampleValue gives an optional, and an empty one equals no number. A missing sample therefore
    // fails even where the expected value is 0.
    EXPECT_EQ(SampleValue(f, c.sample, c.labels), c.value) << c.sample;
  }
  // Every status the handler answers is there from the start; none is there twice.
  EXPECT_EQ(FindFamily(f, "pellith_bundle_requests")->samples.size(), kBundleStatuses.size());
  // The service port's list: the pre-declared statuses and 418, which was counted without being one.
  EXPECT_EQ(FindFamily(f, "pellith_http_responses")->samples.size(), 2 * kResponseStatuses.size() + 1);
  // Three requests of 300 microseconds make 0.0009 s. That has no exact binary form, hence the
  // tolerance, while the single 20 s request can be compared exactly.
  const auto sum = SampleValue(f, "pellith_bundle_duration_seconds_sum", {{"outcome", "success"}});
  ASSERT_TRUE(sum.has_value());
  EXPECT_NEAR(*sum, 3 * 0.0003, 1e-9);
  EXPECT_EQ(SampleValue(f, "pellith_bundle_duration_seconds_sum", {{"outcome", "server_error"}}), 20);
}

// Each bucket counts everything up to its bound, so the counts build on each other. For the
// bundles, three requests of 0.3 ms give 3 at 0.0005, the 2 ms one makes it 4 at 0.0025, and the
// 20 s one makes it 5 at 30. For the walks, 1 falls in bucket 1, 7 is first seen at 10, and 20000
// is above 10000 and so appears only in +Inf.
TEST(MetricsText, HistogramBucketsAreCumulativeAndInclusive) {
  const auto f = Parsed(Known());
  struct Case {
    const char* sample;
    const char* le;
    double count;
  };
  const std::vector<Case> cases = {
      {"pellith_bundle_duration_seconds_bucket", "0.0005", 3},
      {"pellith_bundle_duration_seconds_bucket", "0.001", 3},
      {"pellith_bundle_duration_seconds_bucket", "0.0025", 4},
      {"pellith_bundle_duration_seconds_bucket", "10", 4},
      {"pellith_bundle_duration_seconds_bucket", "30", 5},  // the 20 s one
      {"pellith_bundle_duration_seconds_bucket", "300", 5},
      {"pellith_bundle_duration_seconds_bucket", "+Inf", 5},
      // An observation equal to a bound belongs to that bound's bucket (le is "less or equal").
      {"pellith_walk_decisions_reached_bucket", "1", 1},
      {"pellith_walk_decisions_reached_bucket", "5", 1},
      {"pellith_walk_decisions_reached_bucket", "10", 2},
      {"pellith_walk_decisions_reached_bucket", "10000", 2},
      {"pellith_walk_decisions_reached_bucket", "+Inf", 3},
  };
  // The bundle figures summed over the outcomes.
  auto bucket = [&](const char* sample, const char* le) {
    // Wrapped in a string_view so that the characters are compared; two const char pointers would
    // be compared by address.
    if (std::string_view(sample) != "pellith_bundle_duration_seconds_bucket") {
      // No bucket count is negative, so -1 makes a missing sample fail against every expected
      // count.
      return SampleValue(f, sample, {{"le", le}}).value_or(-1);
    }
    // At 0.0025 the total is 3 from success, 1 from client_error and 0 from server_error. A
    // missing outcome contributes -1, which pulls the total below the right one and fails the
    // case.
    double total = 0;
    for (const std::string_view outcome : kOutcomeNames) {
      total += SampleValue(f, sample, {{"outcome", std::string(outcome)}, {"le", le}}).value_or(-1);
    }
    return total;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bucket(c.sample, c.le), c.count) << c.sample << " le=" << c.le;
  }
  for (const char* name : {"pellith_bundle_duration_seconds", "pellith_walk_decisions_reached"}) {
    const PromFamily* family = FindFamily(f, name);
    ASSERT_NE(family, nullptr) << name;
    // Each series of the family (an outcome of the bundles) on its own, in the order written.
    std::map<std::string, std::pair<double, double>> previous;  // by outcome: count, bound
    for (const auto& s : family->samples) {
      // The _sum and _count samples of a histogram carry no le label, and at("le") below would
      // throw on them.
      if (s.name != std::string(name) + "_bucket") continue;
      // The walk histogram has no outcome label, so its buckets all go under one key as a single
      // series.
      const std::string series = s.labels.count("outcome") != 0 ? s.labels.at("outcome") : "";
      // The starting pair is inserted only the first time a series is met; later buckets get the
      // pair left by the one before. A bound of -1 lets a first bound of 0 or more pass the strict
      // comparison.
      auto [at, fresh] = previous.try_emplace(series, 0, -1);
      const std::string& le = s.labels.at("le");
      const double bound = le == "+Inf" ? INFINITY : std::stod(le);
      // Bounds must strictly rise, so a repeated or misplaced bucket fails. Counts may stay level
      // between buckets, as 3 and 3 at 0.0005 and 0.001, but must not drop.
      EXPECT_GT(bound, at->second.second) << name << " le=" << le;
      EXPECT_GE(s.value, at->second.first) << name << " le=" << le;
      at->second = {s.value, bound};
    }
    // With strictly rising bounds, ending on infinity means that +Inf is present and written last
    // in each series.
    for (const auto& [series, last] : previous) EXPECT_EQ(last.second, INFINITY) << name << " " << series;
  }
}

TEST(MetricsText, EmptyFiguresStillParse) {
  Snapshot empty;
  // Nothing has been counted when Fill runs, so the zeros checked below have to be produced for
  // statuses and outcomes without any requests.
  ServiceMetrics().Fill(empty);
  const auto f = Parsed(empty);
  ASSERT_NE(FindFamily(f, "pellith_bundle_requests"), nullptr);
  // Every status is there at 0 before the first request, and every outcome's histogram.
  for (const int status : kBundleStatuses) {
    EXPECT_EQ(SampleValue(f, "pellith_bundle_requests_total", {{"code", std::to_string(status)}}), 0) << status;
  }
  for (const int status : kResponseStatuses) {
    for (const char* listener : {"service", "admin"}) {
      EXPECT_EQ(
          SampleValue(f, "pellith_http_responses_total", {{"listener", listener}, {"code", std::to_string(status)}}), 0)
          << listener << " " << status;
    }
  }
  for (const std::string_view outcome : kOutcomeNames) {
    EXPECT_EQ(SampleValue(f, "pellith_bundle_duration_seconds_count", {{"outcome", std::string(outcome)}}), 0);
    EXPECT_EQ(
        SampleValue(f, "pellith_bundle_duration_seconds_bucket", {{"outcome", std::string(outcome)}, {"le", "+Inf"}}),
        0);
  }
  // The value is the constant 1 and the information sits in the labels, so the sample is expected
  // even while version and revision are unset.
  EXPECT_EQ(SampleValue(f, "pellith_build_info", {{"version", ""}, {"revision", ""}}), 1);
}

// An unknown outcome has to be told apart from a failing one: unset gives no sample at all, 0
// means failing and 1 healthy. The Snapshot is rendered afresh after each change.
TEST(MetricsText, HealthIsShownOnceAChecksOutcomeIsKnown) {
  Snapshot s;
  EXPECT_EQ(SampleValue(Parsed(s), "pellith_health_ok"), std::nullopt);
  s.healthOk = 1;
  EXPECT_EQ(SampleValue(Parsed(s), "pellith_health_ok"), 1);
  s.healthOk = 0;
  EXPECT_EQ(SampleValue(Parsed(s), "pellith_health_ok"), 0);
}

TEST(MetricsText, LabelValuesAreEscaped) {
  Snapshot s;
  // Holds the three characters the text format escapes in label values: double quote, backslash
  // and newline. Left raw, the newline would split the sample over two lines and the quote would
  // end the value early.
  s.version = "1.0 \"beta\" \\ x\nnext";
  s.revision = "r";
  const auto f = Parsed(s);
  // The lookup uses the original string, so it succeeds only if the parser's unescaping gives back
  // exactly what was put in.
  EXPECT_EQ(SampleValue(f, "pellith_build_info", {{"version", s.version}, {"revision", "r"}}), 1);
}

}  // namespace
}  // namespace pellith::metrics
