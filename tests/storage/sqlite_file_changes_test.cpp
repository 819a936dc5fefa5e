// The store while other programs change its file: truncate it, overwrite it, copy over it, rename
// another file over it, delete it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "storage/sqlite_handle.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"
#include "support/stderr_capture.h"

namespace pellith {
namespace {

using test::TempDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::unique_ptr<SQLiteStore> OpenStore(const std::string& path) {
  auto store = NewSQLiteStore(path);
  EXPECT_TRUE(store) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// Writes a database file at `path` (replacing whatever is there, in place) with decision S, whose
// statement is `statement`, and S's ancestor "A-" + statement.
void WriteDatabase(const std::string& path, const std::string& statement, int padding = 0) {
  std::filesystem::remove(path);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  SqliteDb db(raw);
  std::string sql =
      "BEGIN;"
      "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
      "tags TEXT, timestamp TIMESTAMP);"
      "CREATE TABLE edges (source_id TEXT, target_id TEXT);"
      "INSERT INTO decisions VALUES ('S', " +
      TempDb::Quote(statement) + ", 'active', 'null', '[\"t\"]', '2024-05-01 10:00:00');" +
      "INSERT INTO edges VALUES (" + TempDb::Quote("A-" + statement) + ", 'S');";
  // Filler rows make a file that takes a copy many writes.
  for (int i = 0; i < padding; ++i) {
    sql += "INSERT INTO decisions VALUES ('pad-" + std::to_string(i) + "', '" + std::string(400, 'p') +
           "', 'active', 'null', 'null', '2024-05-01');";
  }
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
}

// Writes `bytes` at `offset` of the existing file (same inode), without truncating it.
void WriteInPlace(const std::string& path, const std::string& bytes, off_t offset = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Puts the original bytes back into the same file.
void Restore(const std::string& path, const std::string& content) {
  WriteInPlace(path, content);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(content.size())), 0);
}

// Descriptors of this process still open on a file that was at `path` and has been unlinked or
// renamed over: one per connection still reading it, and the file's writer gate while any does.
int DescriptorsOfRemovedFile(const std::string& path) {
  const std::string removed = std::filesystem::canonical(std::filesystem::path(path).parent_path()).string() + "/" +
                              std::filesystem::path(path).filename().string() + " (deleted)";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == removed && !ec) ++count;
  }
  return count;
}

// The statement of S in a read scope, as a bundle reads it; the error text when it fails.
std::string ScopedStatement(SQLiteStore& store) {
  auto read = store.BeginRead();
  if (!read) return "error: " + read.error().message;
  auto summary = store.GetDecisionMetadata("S");
  if (!summary) return "error: " + summary.error().message;
  return summary->has_value() ? (*summary)->Statement : "not found";
}

std::string BareStatement(SQLiteStore& store) {
  auto summary = store.GetDecisionMetadata("S");
  if (!summary) return "error: " + summary.error().message;
  return summary->has_value() ? (*summary)->Statement : "not found";
}

std::string ReplacedLine(const std::string& path) {
  return "🔄 Database file replaced, reading the new file at " + path;
}

// Faults made by writing into the live file; each is undone by writing its original bytes back.
struct FileFault {
  const char* name;
  void (*apply)(const std::string& path);
  const char* error;   // a part of the error every lookup meets meanwhile
  bool ancestorsFail;  // whether the edges table is hit as well
};

// The change counter at offset 24 of the header is what tells SQLite's other connections that the
// file changed; a program writing pages in place moves it too.
void BumpChangeCounter(const std::string& path) {
  const std::string header = test::ReadFileText(path).substr(0, 28);
  std::string counter = header.substr(24, 4);
  counter[3] = static_cast<char>(counter[3] + 1);
  WriteInPlace(path, counter, 24);
}

const FileFault kFaults[] = {
    {"TruncatedToNothing", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
     "no such table: decisions", true},
    {"CutAfterTheFirstPage", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096), 0); },
     "database disk image is malformed", true},
    {"HeaderOverwritten", [](const std::string& path) { WriteInPlace(path, std::string(100, 'x')); },
     "file is not a database", true},
    {"TablePageOverwritten",
     [](const std::string& path) {
       // Page 2 is the root of decisions, the first table created.
       WriteInPlace(path, std::string(4096, '\xff'), 4096);
       BumpChangeCounter(path);
     },
     "database disk image is malformed", false},
};

struct FaultCase {
  FileFault fault;
  bool scoped;  // calls in a read scope, as a bundle makes them, or bare
  friend std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.fault.name << (c.scoped ? "/scoped" : "/bare");
  }
};

class SQLiteStoreFaultTest : public ::testing::TestWithParam<FaultCase> {};

// While the fault lasts every call fails (and keeps failing); the first call after the bytes are
// back, on the same thread, reads again.
TEST_P(SQLiteStoreFaultTest, RecoversOnceTheFileIsSoundAgain) {
  const FaultCase& c = GetParam();
  TempDb db;
  WriteDatabase(db.Path(), "original");
  const std::string content = test::ReadFileText(db.Path());
  ASSERT_GE(content.size(), 3 * 4096u);
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  auto statement = [&] { return c.scoped ? ScopedStatement(*store) : BareStatement(*store); };
  ASSERT_EQ(statement(), "original");
  ASSERT_TRUE(store->Ping());

  c.fault.apply(db.Path());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THAT(statement(), HasSubstr(c.fault.error));
    EXPECT_EQ(store->GetAncestors("S").has_value(), !c.fault.ancestorsFail);
    auto pinged = store->Ping();
    ASSERT_FALSE(pinged);
    EXPECT_THAT(pinged.error().message, HasSubstr(c.fault.error));
  }

  Restore(db.Path(), content);
  EXPECT_EQ(statement(), "original");
  auto ancestors = store->GetAncestors("S");
  ASSERT_TRUE(ancestors) << ancestors.error().message;
  EXPECT_THAT(*ancestors, ElementsAre("A-original"));
  EXPECT_TRUE(store->Ping());
}

std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases;
  for (const auto& fault : kFaults) {
    cases.push_back({fault, false});
    cases.push_back({fault, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, SQLiteStoreFaultTest, ::testing::ValuesIn(FaultCases()), [](const auto& info) {
  return std::string(info.param.fault.name) + (info.param.scoped ? "Scoped" : "Bare");
});

// `cp` of the same bytes over the live file truncates it and writes it again while threads read.
// A thread may meet the file empty or cut short meanwhile; its first call after the copy reads.
TEST(SQLiteStoreFileConcurrency, CopyOverTheLiveFileIsReadAgainAfterIt) {
  TempDb db;
  WriteDatabase(db.Path(), "original", 3000);
  const std::string backup = db.Dir() + "/backup.db";
  std::filesystem::copy_file(db.Path(), backup);
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);

  constexpr int kThreads = 4;
  std::atomic<bool> copied{false};
  std::atomic<int> failedDuringCopies{0};
  std::vector<std::string> after(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 1'000'000 && !copied.load(); ++n) {
        if (ScopedStatement(*store) != "original") ++failedDuringCopies;
      }
      after[t] = ScopedStatement(*store);
    });
  }
  for (int round = 0; round < 20; ++round) {
    auto cp = test::ChildProcess::Spawn({"cp", backup, db.Path()});
    ASSERT_TRUE(cp) << cp.error().message;
    ASSERT_EQ(cp->WaitExit(10s), 0);
  }
  copied = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(after, std::vector<std::string>(kThreads, "original"));
  RecordProperty("failed_during_copies", failedDuringCopies.load());
}

TEST(SQLiteStoreReplacedFileTest, NextReadScopeReadsTheNewFileAndTheSwitchIsLoggedOnce) {
  TempDb db;
  WriteDatabase(db.Path(), "first");
  test::StderrCapture capture;
  ASSERT_TRUE(capture.Ok());
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  ASSERT_EQ(ScopedStatement(*store), "first");

  const std::string next = db.Dir() + "/next.db";
  WriteDatabase(next, "second");
  ASSERT_EQ(std::rename(next.c_str(), db.Path().c_str()), 0);
  EXPECT_EQ(ScopedStatement(*store), "second");
  EXPECT_EQ(ScopedStatement(*store), "second");
  EXPECT_THAT(store->GetAncestors("S").value(), ElementsAre("A-second"));
  // Nothing reads the first file any more: neither this thread's connection nor the idle one.
  EXPECT_EQ(DescriptorsOfRemovedFile(db.Path()), 0);

  WriteDatabase(next, "third");
  ASSERT_EQ(std::rename(next.c_str(), db.Path().c_str()), 0);
  EXPECT_EQ(ScopedStatement(*store), "third");
  EXPECT_TRUE(store->Ping());
  EXPECT_EQ(capture.LogMessages(), (std::vector<std::string>{ReplacedLine(db.Path()), ReplacedLine(db.Path())}));
}

TEST(SQLiteStoreFileConcurrency, ScopesUnderWayFinishOnTheOldFileAndCloseIt) {
  TempDb db;
  WriteDatabase(db.Path(), "old");
  test::StderrCapture capture;
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  const std::string next = db.Dir() + "/next.db";
  WriteDatabase(next, "new");

  std::barrier step(2);
  std::vector<std::string> seen;
  std::thread inFlight([&] {
    {
      auto read = store->BeginRead();
      ASSERT_TRUE(read) << read.error().message;
      seen.push_back(BareStatement(*store));
      step.arrive_and_wait();  // 1: the scope has read the old file
      step.arrive_and_wait();  // 2: the file was replaced and another thread reads the new one
      seen.push_back(BareStatement(*store));
      seen.push_back(store->GetAncestors("S").value().at(0));
    }
    step.arrive_and_wait();  // 3: the scope has ended
    step.arrive_and_wait();  // 4: checked
    seen.push_back(ScopedStatement(*store));
  });
  step.arrive_and_wait();
  ASSERT_EQ(std::rename(next.c_str(), db.Path().c_str()), 0);
  EXPECT_EQ(ScopedStatement(*store), "new");
  // The scope's connection and the old file's writer gate, which goes with the last connection.
  EXPECT_EQ(DescriptorsOfRemovedFile(db.Path()), 2) << "only the scope under way still reads the old file";
  step.arrive_and_wait();
  step.arrive_and_wait();
  EXPECT_EQ(DescriptorsOfRemovedFile(db.Path()), 0);
  step.arrive_and_wait();
  inFlight.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "old", "A-old", "new"}));
  EXPECT_EQ(capture.LogMessages(), std::vector<std::string>{ReplacedLine(db.Path())});
}

TEST(SQLiteStoreReplacedFileTest, DeletedFileKeepsServingAndNoneIsCreated) {
  TempDb db;
  WriteDatabase(db.Path(), "kept");
  test::StderrCapture capture;
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  ASSERT_EQ(ScopedStatement(*store), "kept");

  ASSERT_EQ(std::filesystem::remove(db.Path()), true);
  EXPECT_EQ(ScopedStatement(*store), "kept");
  EXPECT_TRUE(store->Ping());
  // A thread with no connection yet cannot open a file that is gone, and makes no empty one.
  std::thread([&] { EXPECT_THAT(ScopedStatement(*store), HasSubstr("unable to open database file")); }).join();
  EXPECT_FALSE(std::filesystem::exists(db.Path()));
  EXPECT_TRUE(capture.LogMessages().empty());

  // A file that then appears at the path is a replacement like any other.
  const std::string next = db.Dir() + "/next.db";
  WriteDatabase(next, "arrived");
  ASSERT_EQ(std::rename(next.c_str(), db.Path().c_str()), 0);
  EXPECT_EQ(ScopedStatement(*store), "arrived");
  std::thread([&] { EXPECT_EQ(ScopedStatement(*store), "arrived"); }).join();
  EXPECT_EQ(capture.LogMessages(), std::vector<std::string>{ReplacedLine(db.Path())});
}

struct PathFormCase {
  const char* name;
  const char* prefix;  // before the file's path
  const char* suffix;  // after it
  bool follows;        // the store reads a file renamed over the path
};

class SQLiteStorePathFormTest : public ::testing::TestWithParam<PathFormCase> {};

TEST_P(SQLiteStorePathFormTest, ReplacementIsFollowedOnlyForAFileOfItsOwn) {
  const PathFormCase& c = GetParam();
  TempDb db;
  WriteDatabase(db.Path(), "old");
  test::StderrCapture capture;
  auto store = OpenStore(c.prefix + db.Path() + c.suffix);
  ASSERT_TRUE(store);
  ASSERT_EQ(ScopedStatement(*store), "old");

  const std::string next = db.Dir() + "/next.db";
  WriteDatabase(next, "new");
  ASSERT_EQ(std::rename(next.c_str(), db.Path().c_str()), 0);
  EXPECT_EQ(ScopedStatement(*store), c.follows ? "new" : "old");
  EXPECT_EQ(capture.LogMessages().size(), c.follows ? 1u : 0u);

  if (c.follows) {
    // Later connections never create the file, whatever mode the options name.
    ASSERT_TRUE(std::filesystem::remove(db.Path()));
    std::thread([&] { EXPECT_THAT(ScopedStatement(*store), HasSubstr("unable to open database file")); }).join();
    EXPECT_FALSE(std::filesystem::exists(db.Path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, SQLiteStorePathFormTest,
                         ::testing::Values(PathFormCase{"Plain", "", "", true},
                                           PathFormCase{"CreateMode", "", "?mode=rwc", true},
                                           PathFormCase{"ReadOnly", "", "?mode=ro&immutable=0", true},
                                           PathFormCase{"Uri", "file:", "", false},
                                           PathFormCase{"SharedCache", "", "?cache=shared", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellith
