// The database misbehaving under a running service: a writer holding the exclusive lock shorter and
// longer than the store's 5 s busy time-out, the tables dropped and restored from a backup, and the
// file truncated to nothing and written back, or copied over while it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "storage/sqlite_handle.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMillisecond = 1'000'000;
const std::vector<std::string> kStartIDs = {"dr-000001", "dr-000002", "dr-000003", "dr-000050"};
const std::string kLockedBody = "Failed to get start node: database is locked\n";
const std::string kNoTableBody = "Failed to get start node: no such table: decisions\n";

// A connection of another program writing to the same file.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) ADD_FAILURE() << "open " << path << ": " << sqlite3_errstr(rc);
    // Readers hold their shared locks only for the length of one bundle; wait for them.
    sqlite3_busy_timeout(db_.get(), 10'000);
  }

  Status Exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
    std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
    if (rc != SQLITE_OK) return Fail(sql + ": " + (message != nullptr ? message : sqlite3_errstr(rc)));
    return Ok();
  }

 private:
  SqliteDb db_;
};

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GenerateDagDb(db_.Path(), 2000, 3, 7));
    auto started = ServiceProcess::Start({.dbPath = db_.Path()});
    ASSERT_TRUE(started) << started.error().message;
    service_.emplace(std::move(*started));
    auto fetched = Workload::Fetch(service_->Port(), kStartIDs);
    ASSERT_TRUE(fetched) << fetched.error().message;
    workload_.emplace(std::move(*fetched));
  }

  TempDb db_{"store.db"};
  std::optional<ServiceProcess> service_;
  std::optional<Workload> workload_;
};

TEST_F(StoreFaults, ExclusiveLockShorterThanTheBusyTimeoutIsWaitedOut) {
  Figures figures("db_lock_short");
  figures.Set("faults", std::int64_t{1});
  BundleLoad load({.port = service_->Port(), .threads = 8, .pace = 5ms}, *workload_);
  load.Start();
  std::this_thread::sleep_for(500ms);

  Writer writer(db_.Path());
  ASSERT_TRUE(writer.Exec("BEGIN EXCLUSIVE"));
  const std::int64_t lockedNs = WallNanos();
  std::this_thread::sleep_for(1s);
  const std::int64_t releasingNs = WallNanos();
  ASSERT_TRUE(writer.Exec("COMMIT"));
  std::this_thread::sleep_for(1s);
  load.Stop();

  const auto outcomes = load.Outcomes();
  const LoadTally t = Tally(outcomes);
  // Requests sent while the lock was held can only have been answered after it went.
  std::int64_t waited = 0;
  std::int64_t answeredUnderLock = 0;
  for (const auto& o : outcomes) {
    if (o.startNs > lockedNs && o.startNs < releasingNs) {
      ++waited;
      if (o.endNs < releasingNs) ++answeredUnderLock;
    }
  }
  figures.Set("requests", t.sent);
  figures.Set("failed", t.noAnswer + t.unexpected);
  figures.Set("waited_for_lock", waited);
  figures.Set("max_latency_ms", t.maxLatencyMs);
  EXPECT_EQ(t.expected, t.sent) << t.firstProblem;
  EXPECT_GT(waited, 0);
  EXPECT_EQ(answeredUnderLock, 0) << "the writer's exclusive lock did not hold the readers back";
}

TEST_F(StoreFaults, ExclusiveLockLongerThanTheBusyTimeoutAnswers500ThenServes) {
  Figures figures("db_lock_long");
  figures.Set("faults", std::int64_t{1});
  BundleLoad load({.port = service_->Port(), .threads = 8, .pace = 5ms}, *workload_);
  load.Start();
  std::this_thread::sleep_for(500ms);

  Writer writer(db_.Path());
  const std::int64_t lockingNs = WallNanos();
  ASSERT_TRUE(writer.Exec("BEGIN EXCLUSIVE"));
  const std::int64_t lockedNs = WallNanos();
  std::this_thread::sleep_for(6500ms);
  const std::int64_t releasingNs = WallNanos();
  ASSERT_TRUE(writer.Exec("COMMIT"));
  std::this_thread::sleep_for(1500ms);
  load.Stop();

  // Sent in the first second of the lock: waited past 5 s, must fail. Sent in its last 4 s: waited
  // less than 5 s, must succeed. In between either is right. Before and after: success; while the
  // writer was taking the lock (it bars new readers once it waits for the old ones), and just before,
  // when a request may still have been on its way to the store: either.
  std::int64_t locked500 = 0;
  std::int64_t waitedAndServed = 0;
  std::int64_t wrong = 0;
  std::int64_t shortest500Ms = -1;
  std::string firstWrong;
  const auto outcomes = load.Outcomes();
  for (const auto& o : outcomes) {
    const bool ok = o.expected;
    const bool locked = o.status == 500 && o.detail == kLockedBody;
    const std::int64_t sentAfterLockMs = (o.startNs - lockedNs) / kMillisecond;
    const std::int64_t sentBeforeReleaseMs = (releasingNs - o.startNs) / kMillisecond;
    bool right = false;
    if (o.startNs < lockingNs - 100 * kMillisecond || o.startNs > releasingNs) {
      right = ok;
    } else if (o.startNs < lockedNs) {
      right = ok || locked;
    } else if (sentAfterLockMs < 1000) {
      right = locked;
    } else if (sentBeforeReleaseMs < 4000) {
      right = ok;
      if (ok) ++waitedAndServed;
    } else {
      right = ok || locked;
    }
    if (locked) {
      ++locked500;
      const std::int64_t ms = (o.endNs - o.startNs) / kMillisecond;
      if (shortest500Ms < 0 || ms < shortest500Ms) shortest500Ms = ms;
    }
    if (!right) {
      ++wrong;
      if (firstWrong.empty())
        firstWrong = "sent " + std::to_string(sentAfterLockMs) + " ms into the lock: status " +
                     std::to_string(o.status) + " " + o.detail;
    }
  }
  const std::int64_t servedAfter = std::count_if(outcomes.begin(), outcomes.end(),
                                                 [&](const auto& o) { return o.startNs > releasingNs && o.expected; });
  figures.Set("requests", static_cast<std::int64_t>(outcomes.size()));
  figures.Set("answered_500_locked", locked500);
  figures.Set("waited_then_served", waitedAndServed);
  figures.Set("served_after_release", servedAfter);
  figures.Set("failed", wrong);
  figures.Set("shortest_500_ms", shortest500Ms);
  EXPECT_EQ(wrong, 0) << firstWrong;
  EXPECT_GE(locked500, 8) << "every load thread should have met the time-out once";
  EXPECT_GT(waitedAndServed, 0);
  EXPECT_GT(servedAfter, 0);
  // SQLite gives up only once the busy time-out has passed; a quicker 500 would mean it was not set.
  EXPECT_GE(shortest500Ms, 4900);
  EXPECT_TRUE(service_->Process().Running());
}

TEST_F(StoreFaults, TablesDroppedAndRestoredWhileServing) {
  Figures figures("db_tables_dropped");
  figures.Set("faults", std::int64_t{1});
  const std::string backup = db_.Dir() + "/backup.db";
  std::filesystem::copy_file(db_.Path(), backup);

  BundleLoad load({.port = service_->Port(), .threads = 4, .pace = 5ms}, *workload_);
  load.Start();
  std::this_thread::sleep_for(1s);

  Writer writer(db_.Path());
  const std::int64_t droppingNs = WallNanos();
  ASSERT_TRUE(writer.Exec("BEGIN IMMEDIATE; DROP TABLE edges; DROP TABLE decisions; COMMIT"));
  const std::int64_t droppedNs = WallNanos();
  std::this_thread::sleep_for(2s);

  // Restored as an operator would from a copy: the original schema (so the declared TIMESTAMP
  // column type the store reads is back), the rows and the index, in one transaction.
  const std::int64_t restoringNs = WallNanos();
  ASSERT_TRUE(writer.Exec("ATTACH DATABASE " + TempDb::Quote(backup) + " AS saved"));
  ASSERT_TRUE(writer.Exec("BEGIN IMMEDIATE"));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(backup.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    SqliteDb saved(raw);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(saved.get(),
                                 "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type = 'index', rowid",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::string> schema;
    while (sqlite3_step(stmt) == SQLITE_ROW)
      schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    ASSERT_FALSE(schema.empty());
    for (const auto& sql : schema) {
      ASSERT_TRUE(writer.Exec(sql));
      if (sql.rfind("CREATE TABLE decisions", 0) == 0) {
        ASSERT_TRUE(writer.Exec("INSERT INTO main.decisions SELECT * FROM saved.decisions"));
      }
      if (sql.rfind("CREATE TABLE edges", 0) == 0) {
        ASSERT_TRUE(writer.Exec("INSERT INTO main.edges SELECT * FROM saved.edges"));
      }
    }
  }
  ASSERT_TRUE(writer.Exec("COMMIT"));
  const std::int64_t restoredNs = WallNanos();
  ASSERT_TRUE(writer.Exec("DETACH DATABASE saved"));
  std::this_thread::sleep_for(1500ms);
  load.Stop();

  std::int64_t missingTable = 0;
  std::int64_t servedAfter = 0;
  std::int64_t wrong = 0;
  std::string firstWrong;
  const auto outcomes = load.Outcomes();
  for (const auto& o : outcomes) {
    const bool noTable = o.status == 500 && o.detail == kNoTableBody;
    bool right = false;
    if (o.endNs < droppingNs) {
      right = o.expected;
    } else if (o.startNs > droppedNs && o.endNs < restoringNs) {
      right = noTable;
    } else if (o.startNs > restoredNs) {
      right = o.expected;
      if (right) ++servedAfter;
    } else {
      right = o.expected || noTable;  // overlapping a change: one version or the other, whole
    }
    if (noTable) ++missingTable;
    if (!right) {
      ++wrong;
      if (firstWrong.empty()) firstWrong = "status " + std::to_string(o.status) + ": " + o.detail;
    }
  }
  figures.Set("requests", static_cast<std::int64_t>(outcomes.size()));
  figures.Set("answered_500_no_table", missingTable);
  figures.Set("served_after_restore", servedAfter);
  figures.Set("failed", wrong);
  EXPECT_EQ(wrong, 0) << firstWrong;
  EXPECT_GT(missingTable, 0);
  EXPECT_GT(servedAfter, 0);
  EXPECT_TRUE(service_->Process().Running());
}

// How the answers of a load went around a fault on the file that ended at `soundNs`.
struct RecoveryAccount {
  std::int64_t failedBefore = 0;   // not as expected though the fault had not begun
  std::int64_t failedDuring = 0;   // 500s while the file was unsound (or around its change)
  std::int64_t failedLate = 0;     // not as expected though sent a second after the file was sound
  std::int64_t servedAfter = 0;    // right answers sent after the file was sound again
  std::int64_t recoveryMs = 0;     // from the file being sound to the end of the last wrong answer
  std::int64_t firstRightMs = -1;  // from the file being sound to the end of the first right answer
  std::string firstLate;
};

RecoveryAccount AccountRecovery(const std::vector<RequestOutcome>& outcomes, std::int64_t faultNs,
                                std::int64_t soundNs) {
  RecoveryAccount a;
  for (const auto& o : outcomes) {
    if (o.expected) {
      if (o.startNs > soundNs) ++a.servedAfter;
      if (o.endNs > soundNs) {
        const std::int64_t ms = (o.endNs - soundNs) / kMillisecond;
        if (a.firstRightMs < 0 || ms < a.firstRightMs) a.firstRightMs = ms;
      }
      continue;
    }
    if (o.endNs < faultNs) {
      ++a.failedBefore;
    } else if (o.status == 500 && o.startNs <= soundNs + 1000 * kMillisecond) {
      ++a.failedDuring;
    } else if (a.failedLate++ == 0) {
      a.firstLate = "status " + std::to_string(o.status) + ": " + o.detail;
    }
    if (o.endNs > soundNs) a.recoveryMs = std::max(a.recoveryMs, (o.endNs - soundNs) / kMillisecond);
  }
  return a;
}

void SetRecoveryFigures(Figures& figures, std::size_t requests, const RecoveryAccount& a) {
  figures.Set("requests", static_cast<std::int64_t>(requests));
  figures.Set("failed", a.failedBefore + a.failedLate);
  figures.Set("answered_500_while_unsound", a.failedDuring);
  figures.Set("served_after_restore", a.servedAfter);
  figures.Set("recovery_ms", a.recoveryMs);
  figures.Set("first_right_ms", a.firstRightMs);
}

// The file truncated to 0 bytes for 2 s, then its bytes written back into it (the same inode), as a
// tool restoring it in place would. Connections that met the empty file used to answer 500 for good.
TEST_F(StoreFaults, FileTruncatedAndWrittenBackRecoversWithinASecond) {
  Figures figures("db_truncated");
  figures.Set("faults", std::int64_t{1});
  const std::string content = ReadFileText(db_.Path());
  BundleLoad load({.port = service_->Port(), .threads = 8, .pace = 5ms}, *workload_);
  load.Start();
  std::this_thread::sleep_for(1s);

  const std::int64_t truncatingNs = WallNanos();
  ASSERT_EQ(::truncate(db_.Path().c_str(), 0), 0);
  std::this_thread::sleep_for(2s);
  {
    const int fd = ::open(db_.Path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  const std::int64_t restoredNs = WallNanos();
  std::this_thread::sleep_for(2s);
  load.Stop();

  const auto outcomes = load.Outcomes();
  const RecoveryAccount a = AccountRecovery(outcomes, truncatingNs, restoredNs);
  SetRecoveryFigures(figures, outcomes.size(), a);
  EXPECT_EQ(a.failedBefore, 0);
  EXPECT_EQ(a.failedLate, 0) << a.firstLate;
  EXPECT_GT(a.failedDuring, 0) << "the truncation was not seen";
  EXPECT_GT(a.servedAfter, 0);
  EXPECT_LE(a.recoveryMs, 1000);
  EXPECT_TRUE(service_->Process().Running());
}

// `cp` of the same bytes over the live file, ten times while bundles are read: the file is empty,
// then partly written, for a moment each time. Used to leave workers answering "no such table".
TEST_F(StoreFaults, SameBytesCopiedOverTheLiveFileRecoverWithinASecond) {
  Figures figures("db_copied_over");
  constexpr int kCopies = 10;
  figures.Set("faults", std::int64_t{kCopies});
  const std::string backup = db_.Dir() + "/backup.db";
  std::filesystem::copy_file(db_.Path(), backup);
  BundleLoad load({.port = service_->Port(), .threads = 8, .pace = 1ms}, *workload_);
  load.Start();
  std::this_thread::sleep_for(1s);

  const std::int64_t copyingNs = WallNanos();
  for (int i = 0; i < kCopies; ++i) {
    auto cp = ChildProcess::Spawn({"cp", backup, db_.Path()});
    ASSERT_TRUE(cp) << cp.error().message;
    ASSERT_EQ(cp->WaitExit(10s), 0);
    std::this_thread::sleep_for(100ms);
  }
  const std::int64_t copiedNs = WallNanos();
  std::this_thread::sleep_for(2s);
  load.Stop();

  const auto outcomes = load.Outcomes();
  const RecoveryAccount a = AccountRecovery(outcomes, copyingNs, copiedNs);
  SetRecoveryFigures(figures, outcomes.size(), a);
  EXPECT_EQ(a.failedBefore, 0);
  EXPECT_EQ(a.failedLate, 0) << a.firstLate;
  EXPECT_GT(a.servedAfter, 0);
  EXPECT_LE(a.recoveryMs, 1000);
  EXPECT_TRUE(service_->Process().Running());
}

}  // namespace
}  // namespace pellith::test
