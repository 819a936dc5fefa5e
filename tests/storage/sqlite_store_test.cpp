#include "storage/sqlite.h"

#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/sqlite_handle.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using test::TempDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ids = std::vector<std::string>;

std::unique_ptr<SQLiteStore> OpenStore(const std::string& path) {
  auto store = NewSQLiteStore(path);
  EXPECT_TRUE(store) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// Open descriptors of this process that name `path`: one per open SQLite connection to it, and one
// of the file's writer gate while any of them is open.
constexpr int kGate = 1;

int OpenDescriptorsFor(const std::string& path) {
  int count = 0;
  const auto target = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto linked = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && linked == target) ++count;
  }
  return count;
}

TEST(SQLiteStoreTest, ReadsADecision) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("dr-1", "Use <SQLite> & keep it", "active", "{\"architect\":true,\"auditor\":false}",
                    "[\"constraint\",\"critical\"]", "2024-05-01 10:00:00");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);

  auto summary = store->GetDecisionMetadata("dr-1");
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_TRUE(summary->has_value());
  const DecisionRecordSummary& s = **summary;
  EXPECT_EQ(s.ID, "dr-1");
  EXPECT_EQ(s.Statement, "Use <SQLite> & keep it");
  EXPECT_EQ(s.LifecycleState, "active");
  EXPECT_EQ(s.Timestamp, "2024-05-01T10:00:00Z");
  EXPECT_EQ(s.Tags, (Ids{"constraint", "critical"}));
  EXPECT_EQ(s.RoleExposure, (std::map<std::string, bool>{{"architect", true}, {"auditor", false}}));
  EXPECT_EQ(s.Type, "");
  EXPECT_EQ(s.Rationale, "");
  EXPECT_EQ(s.RelationToStart, "");
  EXPECT_EQ(s.Score, 0);
  EXPECT_TRUE(s.EvidenceRefs.empty());
  EXPECT_EQ(s.FullPayloadRef, "");
}

TEST(SQLiteStoreTest, LooksUpIdsExactly) {
  TempDb db;
  // No primary key, so one id can have two rows; only the first is used.
  db.Exec(
      "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
      "timestamp TEXT);"
      "INSERT INTO decisions VALUES ('twice', 'first', 'active', 'null', 'null', 't1');"
      "INSERT INTO decisions VALUES ('twice', 'second', 'active', 'null', 'null', 't2');"
      "INSERT INTO decisions VALUES ('', 'empty id', 'pending', 'null', 'null', 't3');"
      "INSERT INTO decisions VALUES ('Case', 'upper', 'pending', 'null', 'null', 't4');");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);

  auto twice = store->GetDecisionMetadata("twice");
  ASSERT_TRUE(twice && twice->has_value());
  EXPECT_EQ((*twice)->Statement, "first");

  // The empty id is a text like any other (not NULL, which would match nothing), also when the
  // view has no data pointer at all.
  for (const std::string_view emptyId : {std::string_view(""), std::string_view()}) {
    auto empty = store->GetDecisionMetadata(emptyId);
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_EQ((*empty)->Statement, "empty id");
  }

  for (const char* missing : {"missing", "case", "twice ", "Case\n"}) {
    SCOPED_TRACE(missing);
    auto none = store->GetDecisionMetadata(missing);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());
  }

  // A view of a longer buffer: only the view's bytes are the id.
  const std::string buffer = "twiceXYZ";
  auto viewed = store->GetDecisionMetadata(std::string_view(buffer).substr(0, 5));
  ASSERT_TRUE(viewed && viewed->has_value());
  EXPECT_EQ((*viewed)->Statement, "first");
}

TEST(SQLiteStoreTest, AncestorsInDatabaseOrderWithDuplicates) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "no index");
    TempDb db;
    db.CreateDecisionTables(indexed);
    db.Exec("INSERT INTO edges VALUES ('c', 's'), ('a', 's'), ('x', 'other'), ('b', 's'), ('a', 's'), ('s', 'a');");
    auto store = OpenStore(db.Path());
    ASSERT_TRUE(store);

    auto ancestors = store->GetAncestors("s");
    ASSERT_TRUE(ancestors) << ancestors.error().message;
    EXPECT_THAT(*ancestors, ElementsAre("c", "a", "b", "a"));

    auto none = store->GetAncestors("no-edges");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    // Edges need no decisions row at either end.
    auto dangling = store->GetAncestors("other");
    ASSERT_TRUE(dangling) << dangling.error().message;
    EXPECT_THAT(*dangling, ElementsAre("x"));
  }
}

TEST(SQLiteStoreTest, MissingTablesAreErrorsUntilTheyAppear) {
  TempDb db;
  ASSERT_FALSE(std::filesystem::exists(db.Path()));
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(db.Path()));

  // Twice, so that a failed prepare is seen to be retried rather than remembered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto summary = store->GetDecisionMetadata("dr-1");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, "no such table: decisions");
    auto ancestors = store->GetAncestors("dr-1");
    ASSERT_FALSE(ancestors);
    EXPECT_EQ(ancestors.error().message, "no such table: edges");
  }

  // Another writer creates the tables; the same connection now prepares both statements.
  db.CreateDecisionTables();
  db.InsertDecision("dr-1", "s", "active", "null", "null", "2024-05-01");
  db.InsertEdge("dr-2", "dr-1");
  auto summary = store->GetDecisionMetadata("dr-1");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->has_value());
  auto ancestors = store->GetAncestors("dr-1");
  ASSERT_TRUE(ancestors) << ancestors.error().message;
  EXPECT_THAT(*ancestors, ElementsAre("dr-2"));
}

TEST(SQLiteStoreTest, PathInMissingDirectoryFailsToOpen) {
  TempDb db;
  const std::string path = db.Dir() + "/no-such-dir/decisions.db";
  auto store = NewSQLiteStore(path);
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message, HasSubstr("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(db.Dir() + "/no-such-dir"));
}

// Setting synchronous reads the file's header, so a file that is not a database fails the open at
// the third connection pragma, and no store is made.
TEST(SQLiteStoreTest, NonDatabaseFileFailsToOpen) {
  TempDb db;
  std::ofstream(db.Path()) << "this is not an SQLite database, just some text long enough to fill a header....";
  auto store = NewSQLiteStore(db.Path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "failed to apply \"PRAGMA synchronous = NORMAL;\": file is not a database");
}

// A failure in the middle of the rows of edges: the view raises an SQL error on its third row, after
// two rows have already been stepped through.
TEST(SQLiteStoreTest, AncestorsFailWhenARowCannotBeStepped) {
  TempDb db;
  db.Exec(
      "CREATE TABLE raw_edges (seq INTEGER, source_id TEXT, target_id TEXT);"
      "INSERT INTO raw_edges VALUES (1, 'a', 's'), (2, 'b', 's'), (3, 'not json', 's'), (4, 'd', 's');"
      "CREATE VIEW edges AS SELECT CASE WHEN seq < 3 THEN source_id ELSE json(source_id) END AS source_id, target_id "
      "FROM raw_edges;"
      "CREATE TABLE raw_decisions (id TEXT, statement TEXT);"
      "INSERT INTO raw_decisions VALUES ('bad', 'not json');"
      "CREATE VIEW decisions AS SELECT id, json(statement) AS statement, 'active' AS lifecycle_state, "
      "'null' AS role_exposure, 'null' AS tags, '2024-05-01' AS timestamp FROM raw_decisions;");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);

  auto ancestors = store->GetAncestors("s");
  ASSERT_FALSE(ancestors) << "got " << ancestors->size() << " ancestors instead of an error";
  EXPECT_EQ(ancestors.error().message, "malformed JSON");

  auto summary = store->GetDecisionMetadata("bad");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message, "malformed JSON");

  // The connection is still good for the next call.
  auto other = store->GetAncestors("none");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->empty());
}

// A damaged file: the last leaf page of edges is overwritten, so a scan reads the rows of the
// earlier leaves and then hits the damage.
TEST(SQLiteStoreTest, AncestorsFailOnACorruptPageMidway) {
  TempDb db;
  db.CreateDecisionTables();
  std::string insert = "BEGIN;";
  for (int i = 0; i < 2000; ++i) insert += "INSERT INTO edges VALUES ('source-" + std::to_string(i) + "', 's');";
  insert += "COMMIT;";
  db.Exec(insert);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.Path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  SqliteDb conn(raw);
  auto queryInt = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn.get(), sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(conn.get());
    std::int64_t v = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
  };
  const auto pageSize = queryInt("PRAGMA page_size");
  const auto leaves = queryInt("SELECT count(*) FROM dbstat WHERE name = 'edges' AND pagetype = 'leaf'");
  const auto lastLeaf =
      queryInt("SELECT pageno FROM dbstat WHERE name = 'edges' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1");
  conn.reset();
  ASSERT_GT(leaves, 2);
  ASSERT_GT(lastLeaf, 1);

  {
    std::fstream file(db.Path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((lastLeaf - 1) * pageSize);
    const std::string garbage(static_cast<std::size_t>(pageSize), '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
  }

  // Stepping the same query by hand shows that rows do come first and the failure is mid-way.
  ASSERT_EQ(sqlite3_open_v2(db.Path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  conn.reset(raw);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT source_id FROM edges WHERE target_id = 's'", -1, &stmt, nullptr),
            SQLITE_OK);
  int rowsBeforeFailure = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++rowsBeforeFailure;
  sqlite3_finalize(stmt);
  conn.reset();
  EXPECT_EQ(rc, SQLITE_CORRUPT);
  EXPECT_GT(rowsBeforeFailure, 0);

  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  auto ancestors = store->GetAncestors("s");
  ASSERT_FALSE(ancestors) << "got " << ancestors->size() << " of 2000 ancestors instead of an error";
  EXPECT_THAT(ancestors.error().message, HasSubstr("malformed"));
}

// The busy timeout lets a call wait out another connection's write lock instead of failing at once.
TEST(SQLiteStoreConcurrency, WaitsForAWriterToFinish) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("dr-1", "s", "active", "null", "null", "2024-05-01");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.Path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  SqliteDb writer(raw);
  ASSERT_EQ(
      sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE; UPDATE decisions SET statement = 'new';", nullptr, nullptr, nullptr),
      SQLITE_OK);
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(writer.get(), "COMMIT;", nullptr, nullptr, nullptr);
  });
  auto summary = store->GetDecisionMetadata("dr-1");
  committer.join();
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_TRUE(summary->has_value());
  EXPECT_EQ((*summary)->Statement, "new");
}

TEST(SQLiteStoreConcurrency, ManyThreadsShareOneStore) {
  TempDb db;
  db.CreateDecisionTables(true);
  constexpr int kDecisions = 40;
  std::string sql = "BEGIN;";
  for (int i = 0; i < kDecisions; ++i) {
    const std::string id = "dr-" + std::to_string(i);
    sql += "INSERT INTO decisions VALUES ('" + id + "', 'statement " + id +
           "', 'active', '{\"r\":true}', '[\"t\"]', 1714550400);";
    sql += "INSERT INTO edges VALUES ('dr-" + std::to_string(i + 1) + "', '" + id + "');";
    sql += "INSERT INTO edges VALUES ('dr-" + std::to_string(i + 2) + "', '" + id + "');";
  }
  db.Exec(sql + "COMMIT;");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);

  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 400; ++n) {
        const int i = (n * 7 + t) % (kDecisions + 3);
        const std::string id = "dr-" + std::to_string(i);
        auto summary = store->GetDecisionMetadata(id);
        const bool summaryOk = summary && (i < kDecisions ? summary->has_value() && (*summary)->ID == id &&
                                                                (*summary)->Statement == "statement " + id &&
                                                                (*summary)->Timestamp == "2024-05-01T08:00:00Z"
                                                          : !summary->has_value());
        auto ancestors = store->GetAncestors(id);
        const Ids expected = i < kDecisions ? Ids{"dr-" + std::to_string(i + 1), "dr-" + std::to_string(i + 2)} : Ids{};
        if (!summaryOk || !ancestors || *ancestors != expected) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Connections stay with the store: a thread that ends hands its connection on to the next one, and
// the store closes them all when it goes.
TEST(SQLiteStoreConcurrency, ConnectionsAreReusedAndClosed) {
  TempDb db;
  db.CreateDecisionTables();
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  EXPECT_EQ(OpenDescriptorsFor(db.Path()), 1 + kGate);  // the connection that checked the file

  for (int i = 0; i < 10; ++i) {
    std::thread([&] { EXPECT_TRUE(store->GetAncestors("x")); }).join();
  }
  EXPECT_EQ(OpenDescriptorsFor(db.Path()), 1 + kGate);

  constexpr int kThreads = 6;
  for (int round = 0; round < 2; ++round) {
    std::barrier allCalled(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        EXPECT_TRUE(store->GetAncestors("x"));
        allCalled.arrive_and_wait();  // all threads hold a connection at once
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(OpenDescriptorsFor(db.Path()), kThreads + kGate) << "round " << round;
  }

  EXPECT_TRUE(store->GetAncestors("x"));  // the main thread takes one too
  store.reset();
  EXPECT_EQ(OpenDescriptorsFor(db.Path()), 0);
}

TEST(SQLiteStoreTest, StoresOnDifferentFilesKeepTheirOwnConnections) {
  TempDb first;
  TempDb second;
  first.CreateDecisionTables();
  second.CreateDecisionTables();
  first.InsertEdge("from-first", "s");
  second.InsertEdge("from-second", "s");
  auto a = OpenStore(first.Path());
  auto b = OpenStore(second.Path());
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(a->GetAncestors("s").value(), ElementsAre("from-first"));
    EXPECT_THAT(b->GetAncestors("s").value(), ElementsAre("from-second"));
  }
}

// A store destroyed while another thread still holds one of its connections: that thread closes it
// the next time it uses a store it has no connection for yet.
TEST(SQLiteStoreConcurrency, ConnectionOfAGoneStoreIsClosedByItsThread) {
  TempDb first;
  TempDb second;
  first.CreateDecisionTables();
  second.CreateDecisionTables();
  second.InsertEdge("from-second", "s");
  auto a = OpenStore(first.Path());
  auto b = OpenStore(second.Path());
  ASSERT_TRUE(a && b);

  std::barrier step(2);
  std::thread worker([&] {
    EXPECT_TRUE(a->GetAncestors("s"));
    step.arrive_and_wait();  // 1: the worker holds a connection of a
    step.arrive_and_wait();  // 2: a is gone
    EXPECT_THAT(b->GetAncestors("s").value(), ElementsAre("from-second"));
    step.arrive_and_wait();  // 3: the worker has met another store
    step.arrive_and_wait();  // 4: checked while the worker still runs
  });
  step.arrive_and_wait();
  EXPECT_EQ(OpenDescriptorsFor(first.Path()), 1 + kGate);
  a.reset();
  EXPECT_EQ(OpenDescriptorsFor(first.Path()), 1 + kGate);
  step.arrive_and_wait();
  step.arrive_and_wait();
  EXPECT_EQ(OpenDescriptorsFor(first.Path()), 0);
  step.arrive_and_wait();
  worker.join();
}

}  // namespace
}  // namespace pellith

namespace pellith {
namespace {

// A writer on its own connection that gives up at once instead of waiting for readers.
int TryWrite(const std::string& path, const char* sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  SqliteDb writer(raw);
  return sqlite3_exec(writer.get(), sql, nullptr, nullptr, nullptr);
}

TEST(SQLiteReadScopeTest, QueriesInsideSeeOneVersionAndReleaseAtTheEnd) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("S", "start", "active", "null", "null", "2024-05-01 10:00:00");
  db.InsertEdge("A", "S");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  {
    auto read = store->BeginRead();
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_NE(*read, nullptr);
    auto inner = store->BeginRead();
    ASSERT_TRUE(inner) << inner.error().message;
    EXPECT_EQ(*inner, nullptr) << "a scope inside a scope groups nothing more";
    auto first = store->GetAncestors("S");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_THAT(*first, ElementsAre("A"));
    // The scope's shared lock keeps a writer from changing the graph under the walk.
    EXPECT_EQ(TryWrite(db.Path(), "INSERT INTO edges VALUES('B','S')"), SQLITE_BUSY);
    auto again = store->GetAncestors("S");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_THAT(*again, ElementsAre("A"));
  }
  EXPECT_EQ(TryWrite(db.Path(), "INSERT INTO edges VALUES('B','S')"), SQLITE_OK);
  auto after = store->GetAncestors("S");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_THAT(*after, ElementsAre("A", "B"));
}

TEST(SQLiteReadScopeTest, ErrorsInsideAScopeAreTheCallsOwn) {
  TempDb db;
  db.Exec("CREATE TABLE unrelated(x)");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  for (int round = 0; round < 2; ++round) {
    auto read = store->BeginRead();
    ASSERT_TRUE(read) << "the transaction begins; the lookup inside it fails: " << read.error().message;
    auto summary = store->GetDecisionMetadata("S");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, "no such table: decisions");
  }
  db.CreateDecisionTables();
  db.InsertDecision("S", "start", "active", "null", "null", "2024-05-01 10:00:00");
  auto read = store->BeginRead();
  ASSERT_TRUE(read) << read.error().message;
  auto summary = store->GetDecisionMetadata("S");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(summary->has_value());
}

}  // namespace
}  // namespace pellith

namespace pellith {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Another program's connection holding the database's exclusive lock until Release().
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    db_.reset(raw);
    EXPECT_EQ(sqlite3_exec(db_.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_.get());
  }
  ~ExclusiveLock() { Release(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void Release() {
    if (db_) sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
    db_.reset();
  }

 private:
  SqliteDb db_;
};

// The first call of a thread, as the bundle handler makes it or as a bare query; the error text, or
// "" when it succeeded.
struct LockedCallCase {
  const char* name;
  bool threadHasConnection;  // the thread used the store before the lock was taken
  std::string (*call)(SQLiteStore&);
};

std::string ScopedLookup(SQLiteStore& store) {
  auto read = store.BeginRead();
  if (!read) return read.error().message;
  auto summary = store.GetDecisionMetadata("S");
  return summary ? "" : summary.error().message;
}
std::string BareLookup(SQLiteStore& store) {
  auto summary = store.GetDecisionMetadata("S");
  return summary ? "" : summary.error().message;
}
std::string BareAncestors(SQLiteStore& store) {
  auto ancestors = store.GetAncestors("S");
  return ancestors ? "" : ancestors.error().message;
}

// Held past the busy timeout, a lock fails every call after one wait of about 5 s, the calls that
// must first open their thread's connection included (opening reads the file too, and used to wait
// once for that and once more for the query). The lock goes at 6.5 s: a call that waited twice
// would succeed after it.
TEST(SQLiteStoreConcurrency, LockHeldPastTheBusyTimeoutFailsEachCallAfterOneWait) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("S", "start", "active", "null", "null", "2024-05-01");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  // The main thread takes the connection that checked the file, so each thread below that has not
  // used the store must open one under the lock.
  ASSERT_TRUE(store->GetAncestors("S"));

  const LockedCallCase cases[] = {
      {"fresh thread, read scope then lookup", false, ScopedLookup},
      {"fresh thread, lookup", false, BareLookup},
      {"fresh thread, ancestors", false, BareAncestors},
      {"thread with its connection, read scope then lookup", true, ScopedLookup},
      {"thread with its connection, lookup", true, BareLookup},
  };
  constexpr std::size_t kCases = std::size(cases);
  std::barrier warmed(kCases + 1);
  std::barrier locked(kCases + 1);
  std::vector<std::string> errors(kCases);
  std::vector<std::int64_t> waitedMs(kCases);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kCases; ++i) {
    threads.emplace_back([&, i] {
      if (cases[i].threadHasConnection) {
        EXPECT_TRUE(store->GetAncestors("S"));
      }
      warmed.arrive_and_wait();
      locked.arrive_and_wait();
      const auto start = Clock::now();
      errors[i] = cases[i].call(*store);
      waitedMs[i] = MillisSince(start);
    });
  }
  warmed.arrive_and_wait();
  ExclusiveLock lock(db.Path());
  const auto lockedAt = Clock::now();
  locked.arrive_and_wait();
  std::this_thread::sleep_until(lockedAt + 6500ms);
  lock.Release();
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(errors[i], "database is locked");
    EXPECT_GE(waitedMs[i], 4000);
    EXPECT_LT(waitedMs[i], 6500);
  }
  // Once the lock is gone a fresh thread reads at once.
  std::thread([&] { EXPECT_EQ(ScopedLookup(*store), ""); }).join();
}

struct PingCase {
  const char* name;
  const char* schema;
  const char* error;  // "" for a store that can be read
};

class SQLiteStorePingTest : public ::testing::TestWithParam<PingCase> {};

TEST_P(SQLiteStorePingTest, SaysWhetherTheQueriesCanRead) {
  const PingCase& c = GetParam();
  TempDb db;
  db.Exec(c.schema);
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  for (int round = 0; round < 2; ++round) {
    auto pinged = store->Ping();
    if (*c.error == '\0') {
      EXPECT_TRUE(pinged) << pinged.error().message;
    } else {
      ASSERT_FALSE(pinged);
      EXPECT_EQ(pinged.error().message, c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, SQLiteStorePingTest,
    ::testing::Values(
        PingCase{"Rows",
                 "CREATE TABLE decisions (id, statement, lifecycle_state, role_exposure, tags, timestamp);"
                 "CREATE TABLE edges (source_id, target_id);"
                 "INSERT INTO decisions VALUES ('S', 's', 'active', NULL, NULL, NULL);"
                 "INSERT INTO edges VALUES ('A', 'S');",
                 ""},
        PingCase{"EmptyTables",
                 "CREATE TABLE decisions (id, statement, lifecycle_state, role_exposure, tags, timestamp);"
                 "CREATE TABLE edges (source_id, target_id);",
                 ""},
        PingCase{"NoTables", "CREATE TABLE unrelated (x)", "no such table: decisions"},
        PingCase{"NoEdges", "CREATE TABLE decisions (id, statement, lifecycle_state, role_exposure, tags, timestamp);",
                 "no such table: edges"},
        PingCase{"ColumnMissing",
                 "CREATE TABLE decisions (id, statement, lifecycle_state, role_exposure, timestamp);"
                 "CREATE TABLE edges (source_id, target_id);",
                 "no such column: tags"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TablesCase {
  const char* name;
  const char* schema;
  const char* missing;  // "" when both tables are there
};

class SQLiteStoreTablesTest : public ::testing::TestWithParam<TablesCase> {};

TEST_P(SQLiteStoreTablesTest, NamesTheFirstMissingTable) {
  const TablesCase& c = GetParam();
  TempDb db;
  db.Exec(c.schema);
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  auto checked = store->CheckTables();
  if (*c.missing == '\0') {
    EXPECT_TRUE(checked) << checked.error().message;
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, std::string("missing table ") + c.missing);
    EXPECT_EQ(checked.error().kind, ErrorKind::kNotFound);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, SQLiteStoreTablesTest,
    ::testing::Values(TablesCase{"Both", "CREATE TABLE decisions (id); CREATE TABLE edges (x);", ""},
                      TablesCase{"NamesInOtherCase", "CREATE TABLE Decisions (id); CREATE TABLE EDGES (x);", ""},
                      TablesCase{"Views",
                                 "CREATE TABLE d (id); CREATE VIEW decisions AS SELECT * FROM d;"
                                 "CREATE VIEW edges AS SELECT id AS x FROM d;",
                                 ""},
                      TablesCase{"Neither", "CREATE TABLE unrelated (x)", "decisions"},
                      TablesCase{"NoEdges", "CREATE TABLE decisions (id)", "edges"},
                      TablesCase{"NoDecisions", "CREATE TABLE edges (x)", "decisions"},
                      TablesCase{"IndexNamedLikeATable", "CREATE TABLE edges (x); CREATE INDEX decisions ON edges(x);",
                                 "decisions"}),
    [](const auto& info) { return std::string(info.param.name); });

// The check sees a table made after the store was opened, on the same connection.
TEST(SQLiteStore, TableCheckSeesTablesMadeLater) {
  TempDb db;
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->CheckTables());
  db.CreateDecisionTables();
  EXPECT_TRUE(store->CheckTables());
}

// A health check gives up on a lock after 1 s, not the queries' 5 s, also when it must open its
// thread's connection first; once the lock is gone it passes again.
TEST(SQLiteStoreConcurrency, PingWaitsAtMostOneSecondForALock) {
  TempDb db;
  db.CreateDecisionTables();
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Ping());  // the main thread holds the connection that checked the file

  std::barrier warmed(3);
  std::barrier locked(3);
  std::string errors[2];
  std::int64_t waitedMs[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const bool hasConnection = i == 1;
      if (hasConnection) {
        EXPECT_TRUE(store->Ping());
      }
      warmed.arrive_and_wait();
      locked.arrive_and_wait();
      const auto start = Clock::now();
      auto pinged = store->Ping();
      waitedMs[i] = MillisSince(start);
      errors[i] = pinged ? "" : pinged.error().message;
    });
  }
  warmed.arrive_and_wait();
  ExclusiveLock lock(db.Path());
  locked.arrive_and_wait();
  for (auto& t : threads) t.join();
  lock.Release();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "fresh thread" : "thread with its connection");
    EXPECT_EQ(errors[i], "database is locked (no read lock within 1000 ms)");
    EXPECT_GE(waitedMs[i], 800);
    EXPECT_LT(waitedMs[i], 2500);
  }
  // The queries still wait their full 5 s on the connection the health check used.
  EXPECT_TRUE(store->Ping());
}

}  // namespace
}  // namespace pellith
