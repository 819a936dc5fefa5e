// A walk keeps to its budget: the decisions it may reach, and the bytes of the rows it holds and of
// the timeline it makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/walk.h"
#include "json/records.h"
#include "storage/sqlite.h"
#include "support/memory_store.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using test::MakeDecision;
using test::MemoryStore;
using test::TempDb;
using CallKind = MemoryStore::CallKind;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
const std::string kDecisionsReason = "(PELLITH_MAX_WALK_DECISIONS)";
const std::string kBytesReason = "(PELLITH_MAX_ANSWER_BYTES)";

using Timeline = std::optional<std::vector<DecisionRecordSummary>>;

Result<Timeline> Walk(Storage& store, std::string_view start, std::int64_t maxHops, std::int64_t topK,
                      BundleBudget budget) {
  auto read = store.BeginRead();
  EXPECT_TRUE(read) << read.error().message;
  return WalkBack(store, start, "", "", maxHops, topK, nullptr, budget);
}

std::vector<std::string> IdsOf(const Timeline& timeline) {
  std::vector<std::string> ids;
  if (timeline) {
    for (const auto& d : *timeline) ids.push_back(d.ID);
  }
  return ids;
}

// d0 <- d1 <- ... <- d(n-1), and d(n-1) <- d0: a cycle of n decisions.
void AddCycle(MemoryStore& store, int n) {
  for (int i = 0; i < n; ++i) store.AddDecision(MakeDecision(fmt::format("d{}", i)));
  for (int i = 0; i < n; ++i) store.AddEdge(fmt::format("d{}", (i + 1) % n), fmt::format("d{}", i));
}

TEST(WalkBudgetTest, TheDecisionsMetWithinTheHopLimitCount) {
  MemoryStore store;
  AddCycle(store, 10);
  BundleBudget budget;
  budget.maxWalkDecisions = 10;
  auto whole = Walk(store, "d0", kMaxInt, 100, budget);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(IdsOf(*whole).size(), 10u);

  budget.maxWalkDecisions = 9;
  auto over = Walk(store, "d0", kMaxInt, 100, budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::kOverBudget);
  EXPECT_EQ(over.error().message,
            "Bundle over budget: the walk reaches more than 9 decisions (PELLITH_MAX_WALK_DECISIONS)");

  // Four hops from d0 reach d0 to d4; d5, met as the ancestor of the last level, is never followed
  // and does not count.
  budget.maxWalkDecisions = 5;
  auto limited = Walk(store, "d0", 4, 100, budget);
  ASSERT_TRUE(limited) << limited.error().message;
  EXPECT_EQ(IdsOf(*limited), (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  budget.maxWalkDecisions = 4;
  EXPECT_FALSE(Walk(store, "d0", 4, 100, budget));
}

// An ancestor met twice (a diamond, a repeated edge) counts once.
TEST(WalkBudgetTest, ADecisionMetTwiceCountsOnce) {
  MemoryStore store;
  for (const char* id : {"S", "A", "B", "R"}) store.AddDecision(MakeDecision(id));
  store.AddEdge("A", "S");
  store.AddEdge("B", "S");
  store.AddEdge("R", "A");
  store.AddEdge("R", "B");
  store.AddEdge("R", "B");
  BundleBudget budget;
  budget.maxWalkDecisions = 4;
  auto walked = Walk(store, "S", 3, 10, budget);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_EQ(IdsOf(*walked).size(), 4u);
}

// Past the budget the walk stops after the level it is reading: the next level is never asked for.
TEST(WalkBudgetTest, AWalkPastItsBudgetReadsNoFurtherLevel) {
  MemoryStore store;
  store.AddDecision(MakeDecision("S"));
  for (int i = 0; i < 1000; ++i) {
    const std::string id = fmt::format("a{}", i);
    store.AddDecision(MakeDecision(id));
    store.AddEdge(id, "S");
  }
  BundleBudget budget;
  budget.maxWalkDecisions = 100;
  auto over = Walk(store, "S", 5, 10, budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::kOverBudget);
  EXPECT_NE(over.error().message.find(kDecisionsReason), std::string::npos);
  EXPECT_EQ(store.MetadataCalls(), 1u);
}

// A graph whose second level holds many decisions of one score, with statements of some size: a
// small timeline takes decisions from that level by the heap's tie order.
void FillWideLevel(const TempDb& db) {
  db.CreateDecisionTables(true);
  std::string sql = "BEGIN;";
  sql += "INSERT INTO decisions VALUES ('S', 'start', 'active', 'null', '[\"constraint\"]', '2024-05-01');";
  sql += "INSERT INTO decisions VALUES ('P', 'parent', 'active', 'null', 'null', '2024-05-01');";
  sql += "INSERT INTO edges VALUES ('P', 'S');";
  for (int i = 0; i < 200; ++i) {
    sql += fmt::format(
        "INSERT INTO decisions VALUES ('w{:03}', 'wide {:03} {}', 'active', '{{\"sre\":true}}', '[\"x\"]', "
        "'2024-05-01');",
        i, i, std::string(300, 'w'));
    sql += fmt::format("INSERT INTO edges VALUES ('w{:03}', 'P');", i);
  }
  db.Exec(sql + "COMMIT;");
}

void ExpectSameTimeline(const Timeline& got, const Timeline& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t i = 0; i < want->size(); ++i) {
    EXPECT_EQ((*got)[i].ID, (*want)[i].ID);
    EXPECT_EQ((*got)[i].Statement, (*want)[i].Statement);
    EXPECT_EQ((*got)[i].Score, (*want)[i].Score);
    EXPECT_EQ((*got)[i].Tags, (*want)[i].Tags);
    EXPECT_EQ((*got)[i].RoleExposure, (*want)[i].RoleExposure);
    EXPECT_EQ((*got)[i].Timestamp, (*want)[i].Timestamp);
  }
}

// Rows past the bytes the walk may hold are not held; those the timeline takes are read again, and
// the timeline is what an unbounded walk gives, for the row readers and the plain calls alike.
TEST(WalkBudgetTest, RowsPastTheHeldBytesAreReadAgainWhenTheTimelineTakesThem) {
  TempDb db;
  FillWideLevel(db);
  auto sqlite = NewSQLiteStore(db.Path());
  ASSERT_TRUE(sqlite) << sqlite.error().message;
  MemoryStore memory;
  for (const std::string id : {"S", "P"}) memory.AddDecision(**(*sqlite)->GetDecisionMetadata(id));
  memory.AddEdge("P", "S");
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("w{:03}", i);
    memory.AddDecision(**(*sqlite)->GetDecisionMetadata(id));
    memory.AddEdge(id, "P");
  }
  for (Storage* store : {static_cast<Storage*>(sqlite->get()), static_cast<Storage*>(&memory)}) {
    for (std::int64_t topK : {1, 3, 10, 40}) {
      SCOPED_TRACE(testing::Message() << "top_k " << topK);
      memory.ResetCalls();
      auto want = Walk(*store, "S", 2, topK, BundleBudget{});
      ASSERT_TRUE(want) << want.error().message;
      // About a dozen rows of the wide level fit in the bytes held; the timeline fits in any case.
      BundleBudget budget;
      budget.maxAnswerBytes = 5000 + static_cast<std::uint64_t>(topK) * 450;
      memory.ResetCalls();
      auto got = Walk(*store, "S", 2, topK, budget);
      ASSERT_TRUE(got) << got.error().message;
      ExpectSameTimeline(*got, *want);
      if (store == &memory && topK >= 10) {
        // Some of the timeline's decisions were read twice: once walking, once for the timeline.
        std::size_t readTwice = 0;
        for (const auto& d : **got) readTwice += memory.CallsFor(CallKind::kMetadata, d.ID) == 2 ? 1 : 0;
        EXPECT_GT(readTwice, 0u);
      }
    }
  }
}

// The least a timeline's decisions take in any answer: the entry's form and the texts it writes as
// they are.
TEST(WalkBudgetTest, ATimelineLargerThanTheAnswerBytesIsNotBuilt) {
  TempDb db;
  FillWideLevel(db);
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  auto whole = Walk(**store, "S", 2, 100, BundleBudget{});
  ASSERT_TRUE(whole) << whole.error().message;
  std::uint64_t floor = 0;
  for (const auto& d : **whole) {
    floor += json::kTimelineEntryFloorBytes + d.ID.size() + d.Timestamp.size() + d.Statement.size() +
             d.LifecycleState.size();
  }
  BundleBudget budget;
  budget.maxAnswerBytes = floor;
  auto fits = Walk(**store, "S", 2, 100, budget);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ((*fits)->size(), 100u);
  budget.maxAnswerBytes = floor - 1;
  auto over = Walk(**store, "S", 2, 100, budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::kOverBudget);
  EXPECT_EQ(over.error().message,
            fmt::format("Bundle over budget: the answer takes more than {} bytes {}", floor - 1, kBytesReason));
}

// The floor the walk uses is what an empty entry takes.
TEST(WalkBudgetTest, TheEntryFloorIsAnEmptyEntry) {
  auto text = json::Encode(DecisionRecordSummary{});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), json::kTimelineEntryFloorBytes);
}

}  // namespace
}  // namespace pellith
