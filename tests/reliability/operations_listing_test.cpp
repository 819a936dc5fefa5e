// /tamberlo/operations while clients' operations with queries of 3.9 MB are in flight (held in the
// store by another program's exclusive lock): sixteen pollers read the listing ten times each while a
// monitor reads /tamberlo/metrics. The listing must stay small (each text cut to 256 bytes) and
// neither it nor the metrics may wait long.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "storage/sqlite_handle.h"
#include "support/cpu_affinity.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Together with kPollsEach this makes the 160 listing requests reported below; the monitor's own
// reads are counted apart, as metrics_reads.
constexpr int kPollers = 16;
constexpr int kPollsEach = 10;

std::int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

std::int64_t Quantile(std::vector<std::int64_t> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// The number of operations follows the CPUs this process may use: 8 give 7 operations, a single
// one still gives 1, and from 15 upwards it stays at 14.
TEST(OperationsListing, SixteenPollersBesideOperationsWithLongQueries) {
  // Each operation in flight holds a worker while it waits in the store; the listing needs one more.
  const int inFlight = static_cast<int>(std::min<std::size_t>(14, std::max<std::size_t>(AllowedCpus().size(), 2) - 1));
  TempDb db("listing.db");
  ASSERT_TRUE(GenerateDagDb(db.Path(), 2000, 3, 7));
  // Bodies here run to about 3.9 MB, so the limit is raised to 8 MiB for this service.
  auto service = ServiceProcess::Start({.dbPath = db.Path(), .extraEnv = {{"PELLITH_MAX_BODY_BYTES", "8388608"}}});
  ASSERT_TRUE(service) << service.error().message;
  const pid_t pid = service->Process().Pid();

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.Path().c_str(), &raw), SQLITE_OK);
  SqliteDb lock(raw);
  // Taken before the first bundle is posted and kept until the COMMIT below, so the operations
  // stay in flight for as long as the pollers and the monitor measure.
  ASSERT_EQ(sqlite3_exec(lock.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::thread> bundles;
  for (int i = 0; i < inFlight; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread starts.
    // It also makes each query text different.
    bundles.emplace_back([&, i] {
      const std::string body = nlohmann::json{
          {"start_id", "dr-000001"},
          {"query", fmt::format("q{} {}", i, std::string(3'900'000, 'x'))},
          {"max_hops", 2},
          {"top_k", 5}}.dump();
      (void)service->Request("POST", "/decision/bundle", body);
    });
  }
  std::string listing;
  // Up to 500 looks, 20 ms apart, so at least 10 s before giving up. Only a listing with exactly
  // inFlight entries is kept; measuring earlier would time a shorter listing.
  for (int attempt = 0; attempt < 500 && listing.empty(); ++attempt) {
    auto ops = service->Request("GET", "/tamberlo/operations");
    ASSERT_TRUE(ops) << ops.error().message;
    const auto parsed = nlohmann::json::parse(ops->body);
    if (parsed.is_array() && parsed.size() == static_cast<std::size_t>(inFlight)) listing = ops->body;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(listing.empty()) << "the operations never showed up";

  std::atomic<bool> stop{false};
  // Guards both vectors of times while threads run; the main thread reads them without it, after
  // the joins.
  std::mutex mu;
  std::vector<std::int64_t> metricsUs;
  // Ends at its first failed request, so a low metrics_reads can mean that the monitor stopped
  // early.
  std::thread monitor([&] {
    auto client = service->Connect();
    if (!client) return;
    while (!stop.load()) {
      const auto started = Clock::now();
      auto reply = client->Request("GET", "/tamberlo/metrics");
      if (!reply) return;
      std::lock_guard guard(mu);
      metricsUs.push_back(Micros(Clock::now() - started));
      std::this_thread::sleep_for(2ms);
    }
  });
  PeakRss peak(pid);
  std::vector<std::int64_t> pollUs;
  std::atomic<int> failedPolls{0};
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&] {
      auto client = service->Connect();
      if (!client) {
        // A poller that can't connect counts all its ten polls as failed, which keeps the failed
        // figure in step with the 160 requests.
        failedPolls.fetch_add(kPollsEach);
        return;
      }
      for (int i = 0; i < kPollsEach; ++i) {
        const auto started = Clock::now();
        auto reply = client->Request("GET", "/tamberlo/operations");
        // Taken before the mutex, so waiting for other threads to store their times isn't counted
        // as the service's.
        const auto took = Micros(Clock::now() - started);
        if (!reply || reply->status != 200) failedPolls.fetch_add(1);
        std::lock_guard guard(mu);
        pollUs.push_back(took);
      }
    });
  }
  for (std::thread& t : pollers) t.join();
  const std::int64_t peakKiB = peak.Stop();
  stop = true;
  monitor.join();
  // Has to come before the joins: the bundle threads wait for answers that are held up by this
  // lock.
  ASSERT_EQ(sqlite3_exec(lock.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  for (std::thread& t : bundles) t.join();

  Figures figures("operations_listing");
  figures.Set("operations", std::int64_t{inFlight});
  figures.Set("listing_bytes", static_cast<std::int64_t>(listing.size()));
  figures.Set("poll_p50_us", Quantile(pollUs, 0.5));
  figures.Set("poll_max_us", Quantile(pollUs, 1.0));
  figures.Set("metrics_reads", static_cast<std::int64_t>(metricsUs.size()));
  figures.Set("metrics_p99_us", Quantile(metricsUs, 0.99));
  figures.Set("rss_peak_kib", peakKiB);
  figures.Set("requests", std::int64_t{kPollers * kPollsEach});
  figures.Set("failed", std::int64_t{failedPolls.load()});
  figures.Set("faults", std::int64_t{inFlight});
  // Allows 1200 bytes for each operation. With 7 in flight that is 8400 bytes, where the uncut
  // queries alone would take over 27 MB.
  EXPECT_LT(listing.size(), static_cast<std::size_t>(inFlight) * 1200);
  EXPECT_EQ(failedPolls.load(), 0);
}

}  // namespace
}  // namespace pellith::test
