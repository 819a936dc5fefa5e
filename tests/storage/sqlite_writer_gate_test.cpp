// A writer of another process (the sqlite3 shell) and the store's reads of the same file: on a
// rollback journal a read that would begin while another is open lets a waiting writer in first; on
// WAL nothing waits.
#include "storage/sqlite_writer_gate.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

namespace pellith {
namespace {

using namespace std::chrono_literals;
using internal::SqliteWriterGate;
using test::ChildProcess;
using test::TempDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::unique_ptr<SQLiteStore> OpenStore(const std::string& path) {
  auto store = NewSQLiteStore(path);
  EXPECT_TRUE(store) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// The shell inserting an edge into S's ancestors, waiting up to 10 s for the lock.
Result<ChildProcess> StartWriter(const std::string& path) {
  return ChildProcess::Spawn({"sqlite3", "-cmd", ".timeout 10000", path, "INSERT INTO edges VALUES ('W', 'S');"});
}

// The gate every connection of this process to `path` shares.
std::shared_ptr<SqliteWriterGate> GateOf(const std::string& path, SqliteDb& holder) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  holder.reset(raw);
  return SqliteWriterGate::For(raw);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads S's ancestors in a read scope of its own, once `go` is set, holding the scope until
// `release` is set.
struct HeldRead {
  std::promise<std::vector<std::string>> seen;
  std::atomic<bool> release{false};
};

void ReadAndHold(SQLiteStore& store, HeldRead& held) {
  auto read = store.BeginRead();
  ASSERT_TRUE(read) << read.error().message;
  auto ancestors = store.GetAncestors("S");
  ASSERT_TRUE(ancestors) << ancestors.error().message;
  held.seen.set_value(*ancestors);
  while (!held.release.load()) std::this_thread::sleep_for(1ms);
}

TEST(SqliteWriterGateConcurrency, AReadBeginningWhileAWriterWaitsLetsItInFirst) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("S", "start", "active", "null", "null", "2024-05-01");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  SqliteDb holder;
  const auto gate = GateOf(db.Path(), holder);
  ASSERT_NE(gate, nullptr);
  EXPECT_FALSE(gate->WriterWaiting());

  HeldRead first;
  std::thread a([&] { ReadAndHold(*store, first); });
  EXPECT_THAT(first.seen.get_future().get(), IsEmpty());
  auto writer = StartWriter(db.Path());
  ASSERT_TRUE(writer) << writer.error().message;
  // The shell takes the pending byte and waits for the first read's shared lock to go.
  ASSERT_TRUE(WaitUntil([&] { return gate->WriterWaiting(); }, 5s));

  HeldRead second;
  second.release = true;
  auto secondSeen = second.seen.get_future();
  std::thread b([&] { ReadAndHold(*store, second); });
  // The second read does not begin beside the first: the writer would wait for it too.
  EXPECT_EQ(secondSeen.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(writer->Running());

  first.release = true;
  a.join();
  // Once the first read has ended the writer gets in, and the second read sees what it wrote.
  EXPECT_EQ(writer->WaitExit(5s), 0) << writer->StderrText();
  EXPECT_THAT(secondSeen.get(), ElementsAre("W"));
  b.join();
  EXPECT_FALSE(gate->WriterWaiting());
}

TEST(SqliteWriterGateConcurrency, OnWalNothingWaits) {
  TempDb db;
  db.CreateDecisionTables();
  db.InsertDecision("S", "start", "active", "null", "null", "2024-05-01");
  db.Exec("PRAGMA journal_mode = WAL;");
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  SqliteDb holder;
  const auto gate = GateOf(db.Path(), holder);
  ASSERT_NE(gate, nullptr);

  HeldRead first;
  std::thread a([&] { ReadAndHold(*store, first); });
  EXPECT_THAT(first.seen.get_future().get(), IsEmpty());
  // The writer commits beside the open read.
  auto writer = StartWriter(db.Path());
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_EQ(writer->WaitExit(5s), 0) << writer->StderrText();
  EXPECT_FALSE(gate->WriterWaiting());

  HeldRead second;
  second.release = true;
  std::thread b([&] { ReadAndHold(*store, second); });
  EXPECT_THAT(second.seen.get_future().get(), ElementsAre("W"));
  b.join();
  first.release = true;
  a.join();
}

// One gate per file, shared by every connection of the process, and one descriptor for it.
TEST(SqliteWriterGateTest, ConnectionsToOneFileShareItsGate) {
  TempDb one;
  TempDb two;
  one.CreateDecisionTables();
  two.CreateDecisionTables();
  SqliteDb a;
  SqliteDb b;
  SqliteDb c;
  const auto gateA = GateOf(one.Path(), a);
  const auto gateB = GateOf(one.Path(), b);
  const auto gateC = GateOf(two.Path(), c);
  EXPECT_EQ(gateA, gateB);
  EXPECT_NE(gateA, gateC);
  sqlite3* memory = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &memory), SQLITE_OK);
  SqliteDb inMemory(memory);
  EXPECT_EQ(SqliteWriterGate::For(memory), nullptr);
}

}  // namespace
}  // namespace pellith
