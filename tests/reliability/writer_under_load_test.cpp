// A writer beside the service under load: 100 INSERTs by another program into the rollback-journal
// database of the unindexed 100,000-decision graph while 64 keep-alive connections send bundles at
// full speed. Each INSERT must get the lock within the writer's 5 s busy timeout, and every bundle
// must still be answered right. The figures are the writer's waits and the bundles meanwhile.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "storage/sqlite_handle.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kInserts = 100;
constexpr int kConnections = 64;
constexpr int kWriterTimeoutMs = 5000;

std::int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(WriterUnderLoad, HundredInsertsBesideSixtyFourConnectionsOfTheUnindexedGraph) {
  TempDb db("unindexed.db");
  auto gen = ChildProcess::Spawn({PELLITH_GEN_DB_BIN, "--out", db.Path(), "--shape", "dag", "--decisions", "100000",
                                  "--ancestors", "3", "--seed", "42", "--no-index", "--force"});
  ASSERT_TRUE(gen) << gen.error().message;
  ASSERT_EQ(gen->WaitExit(120s), 0) << gen->StderrText();
  db.Exec("CREATE TABLE writes (n INTEGER)");
  auto service = ServiceProcess::Start({.dbPath = db.Path()});
  ASSERT_TRUE(service) << service.error().message;
  std::vector<std::string> starts;
  for (int i = 0; i < 16; ++i) starts.push_back(fmt::format("dr-{:06}", 1 + i * 6151));
  auto workload = Workload::Fetch(service->Port(), starts);
  ASSERT_TRUE(workload) << workload.error().message;

  Figures figures("writer_under_load");
  figures.Set("inserts", std::int64_t{kInserts});
  figures.Set("connections", std::int64_t{kConnections});
  BundleLoad load({.port = service->Port(), .threads = kConnections}, *workload);
  const auto loading = Clock::now();
  load.Start();
  std::this_thread::sleep_for(3s);
  figures.Set("bundles_per_s_before_writing",
              static_cast<double>(load.SentSoFar()) / std::chrono::duration<double>(Clock::now() - loading).count());

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.Path().c_str(), &raw), SQLITE_OK);
  SqliteDb writer(raw);
  sqlite3_busy_timeout(writer.get(), kWriterTimeoutMs);
  std::vector<Clock::duration> waits;
  std::int64_t failed = 0;
  std::string firstFailure;
  const auto writing = Clock::now();
  const std::int64_t sentBefore = load.SentSoFar();
  for (int i = 0; i < kInserts; ++i) {
    const auto started = Clock::now();
    const std::string sql = fmt::format("INSERT INTO writes VALUES ({})", i);
    if (sqlite3_exec(writer.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ++failed;
      if (firstFailure.empty()) firstFailure = sqlite3_errmsg(writer.get());
    }
    waits.push_back(Clock::now() - started);
    std::this_thread::sleep_for(10ms);
  }
  const auto wrote = Clock::now() - writing;
  const std::int64_t sentWhileWriting = load.SentSoFar() - sentBefore;
  load.Stop();

  std::sort(waits.begin(), waits.end());
  const auto at = [&](double q) {
    return Millis(waits[std::min(waits.size() - 1, static_cast<std::size_t>(q * waits.size()))]);
  };
  figures.Set("failed_inserts", failed);
  figures.Set("wait_p50_ms", at(0.5));
  figures.Set("wait_p99_ms", at(0.99));
  figures.Set("wait_max_ms", Millis(waits.back()));
  figures.Set("writing_ms", Millis(wrote));
  figures.Set("bundles_per_s_while_writing",
              static_cast<double>(sentWhileWriting) / std::chrono::duration<double>(wrote).count());
  const LoadTally tally = Tally(load.Outcomes());
  figures.Set("requests", tally.sent);
  figures.Set("failed", tally.unexpected + tally.noAnswer);
  figures.Set("faults", std::int64_t{kInserts});
  figures.Set("longest_request_ms", tally.maxLatencyMs);

  EXPECT_EQ(failed, 0) << firstFailure;
  EXPECT_LT(Millis(waits.back()), kWriterTimeoutMs);
  EXPECT_EQ(tally.unexpected + tally.noAnswer, 0) << tally.firstProblem;
}

}  // namespace
}  // namespace pellith::test
