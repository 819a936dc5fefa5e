// The walk reads an SQLite store through its row readers (texts checked, summaries built only for
// the timeline) and any other store through the plain calls (whole summaries). Both must give the
// same timeline and the same counts on any graph: random graphs with unreadable rows, missing
// decisions, unreadable ancestor lists, repeated edges and cycles, walked under many limits.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/priority_queue.h"
#include "core/walk.h"
#include "storage/sqlite.h"
#include "support/memory_store.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using test::MemoryStore;
using test::PriorityQueue;
using test::ScoredItem;
using test::TempDb;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Another store's plain calls only, so a walk over it takes the summary path.
class PlainCalls final : public Storage {
 public:
  explicit PlainCalls(Storage& inner) : inner_(inner) {}
  Result<std::unique_ptr<ReadScope>> BeginRead() override { return inner_.BeginRead(); }
  Result<std::vector<std::string>> GetAncestors(std::string_view id) override { return inner_.GetAncestors(id); }
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    return inner_.GetDecisionMetadata(id);
  }

 private:
  Storage& inner_;
};

// Every member, so that a summary built late from row texts is seen to equal one built at once.
void ExpectSameSummary(const DecisionRecordSummary& got, const DecisionRecordSummary& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Timestamp, want.Timestamp) << want.ID;
  EXPECT_EQ(got.Type, want.Type) << want.ID;
  EXPECT_EQ(got.Statement, want.Statement) << want.ID;
  EXPECT_EQ(got.Rationale, want.Rationale) << want.ID;
  EXPECT_EQ(got.LifecycleState, want.LifecycleState) << want.ID;
  EXPECT_EQ(got.RelationToStart, want.RelationToStart) << want.ID;
  EXPECT_EQ(got.Score, want.Score) << want.ID;
  EXPECT_EQ(got.Tags, want.Tags) << want.ID;
  EXPECT_EQ(got.RoleExposure, want.RoleExposure) << want.ID;
  EXPECT_EQ(got.EvidenceRefs, want.EvidenceRefs) << want.ID;
  EXPECT_EQ(got.FullPayloadRef, want.FullPayloadRef) << want.ID;
}

struct Walked {
  std::optional<std::vector<DecisionRecordSummary>> timeline;
  WalkStats stats;
};

Walked WalkOver(Storage& store, std::string_view start, std::int64_t maxHops, std::int64_t topK) {
  Walked w;
  auto read = store.BeginRead();
  EXPECT_TRUE(read) << read.error().message;
  auto result = WalkBack(store, start, "q", "r", maxHops, topK, &w.stats);
  EXPECT_TRUE(result);
  if (result) w.timeline = std::move(*result);
  return w;
}

// The walk as its rules state it, through the plain calls, with whole summaries on the heap: the
// yardstick for the walk that keeps and builds only what the timeline needs.
Walked ReferenceWalk(Storage& store, std::string_view start, std::int64_t maxHops, std::int64_t topK) {
  Walked w;
  auto read = store.BeginRead();
  EXPECT_TRUE(read) << read.error().message;
  std::set<std::string, std::less<>> visited{std::string(start)};
  std::deque<std::pair<std::string, std::int64_t>> queue{{std::string(start), 0}};
  PriorityQueue heap;
  while (!queue.empty()) {
    auto [id, depth] = queue.front();
    queue.pop_front();
    if (depth > maxHops) continue;
    auto metadata = store.GetDecisionMetadata(id);
    if (!metadata) {
      ++w.stats.skippedRows;
      continue;
    }
    if (!metadata->has_value()) continue;
    ++w.stats.reached;
    const double score = WalkScore(maxHops, depth);
    (*metadata)->Score = score;
    heap.Push(ScoredItem{std::move(**metadata), score, -1});
    auto ancestors = store.GetAncestors(id);
    if (!ancestors) {
      ++w.stats.skippedAncestors;
      continue;
    }
    for (std::string& a : *ancestors) {
      if (visited.insert(a).second && depth < maxHops) queue.emplace_back(std::move(a), depth + 1);
    }
  }
  if (topK <= 0 || heap.Len() == 0) return w;
  w.timeline.emplace();
  while (heap.Len() > 0 && static_cast<std::int64_t>(w.timeline->size()) < topK) {
    w.timeline->push_back(heap.Pop().summary);
  }
  return w;
}

void ExpectSameWalk(const Walked& got, const Walked& want) {
  EXPECT_EQ(got.stats.reached, want.stats.reached);
  EXPECT_EQ(got.stats.skippedRows, want.stats.skippedRows);
  EXPECT_EQ(got.stats.skippedAncestors, want.stats.skippedAncestors);
  ASSERT_EQ(got.timeline.has_value(), want.timeline.has_value());
  if (!want.timeline) return;
  ASSERT_EQ(got.timeline->size(), want.timeline->size());
  for (std::size_t i = 0; i < want.timeline->size(); ++i) ExpectSameSummary((*got.timeline)[i], (*want.timeline)[i]);
}

// Stored texts for the columns, good ones in several forms and bad ones.
const char* const kTags[] = {"null",
                             "[]",
                             "[\"constraint\"]",
                             "[\"a\",\"backend\"]",
                             " [ \"spaced\" ] ",
                             "[\"caf\xc3\xa9\",null]",
                             "[\"esc\\u0041\"]"};
const char* const kRoles[] = {"null",
                              "{}",
                              "{\"architect\":true}",
                              "{\"cfo\":false,\"architect\":null}",
                              "{\"a\":true,\"a\":false}",
                              "{ \"sre\" : true }"};
const char* const kTimes[] = {"'2024-05-01 10:00:00'", "'2024-05-01T10:00:00.250+02:00'",
                              "'2024-05-01'",          "1714550400",
                              "1714550400123",         "'not a time'",
                              "'2024-05-01T23:59Z'"};
// A row that cannot be read: the whole row's values, with one of them at fault.
const char* const kBadRows[] = {
    "'{}', '[]', '2024-05-01', NULL",  // statement NULL (the statement goes last here, see below)
    "'{\"a\":1}', '[]', '2024-05-01', 's'", "'{}', '[1]', '2024-05-01', 's'", "'', '[]', '2024-05-01', 's'",
    "'{}', '[\"a\"] x', '2024-05-01', 's'", "'{}', '[]', NULL, 's'",
};

// One random graph in an SQLite file, and a memory store that holds what the SQLite store gives for
// each id through the plain calls (summary or error, ancestor list or error).
struct RandomGraph {
  TempDb db;
  std::vector<std::string> ids;  // stored and missing ones, to start from
  std::unique_ptr<SQLiteStore> sqlite;
  MemoryStore memory;

  explicit RandomGraph(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    db.CreateDecisionTables(pick(2) == 0);
    const std::size_t n = 20 + pick(120);
    std::string sql = "BEGIN;";
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = fmt::format("d{}", i);
      ids.push_back(id);
      if (pick(12) == 0) continue;  // reached through edges, but no row
      if (pick(10) == 0) {
        const char* bad = kBadRows[pick(std::size(kBadRows))];
        // Columns in table order, with the bad row's values moved into place.
        sql += fmt::format(
            "INSERT INTO decisions (id, role_exposure, tags, timestamp, statement, lifecycle_state) VALUES ('{}', {}, "
            "'active');",
            id, bad);
        continue;
      }
      sql += fmt::format(
          "INSERT INTO decisions VALUES ('{}', 'Statement of {} that is long enough to need the heap', "
          "'{}', {}, {}, {});",
          id, id, pick(3) == 0 ? "proposed" : "active", TempDb::Quote(kRoles[pick(std::size(kRoles))]),
          TempDb::Quote(kTags[pick(std::size(kTags))]), kTimes[pick(std::size(kTimes))]);
    }
    const std::size_t edges = n * (1 + pick(4));
    for (std::size_t e = 0; e < edges; ++e) {
      const std::size_t target = pick(n);
      // Mostly older ancestors (a DAG with shared ancestors), sometimes any (cycles, self-loops);
      // sometimes the same edge twice, sometimes an unreadable source.
      const std::size_t source = pick(4) == 0 ? pick(n) : std::min(n - 1, target + 1 + pick(8));
      const std::string from = pick(40) == 0 ? "NULL" : fmt::format("'d{}'", source);
      sql += fmt::format("INSERT INTO edges VALUES ({}, 'd{}');", from, target);
      if (pick(8) == 0) sql += fmt::format("INSERT INTO edges VALUES ({}, 'd{}');", from, target);
    }
    ids.push_back("absent");
    db.Exec(sql + "COMMIT;");

    auto opened = NewSQLiteStore(db.Path());
    EXPECT_TRUE(opened) << opened.error().message;
    sqlite = std::move(*opened);
    for (const std::string& id : ids) {
      auto summary = sqlite->GetDecisionMetadata(id);
      if (!summary) {
        memory.AddDecision(test::MakeDecision(id));
        memory.FailMetadataFor(id, summary.error().message);
      } else if (summary->has_value()) {
        memory.AddDecision(std::move(**summary));
      }
      auto ancestors = sqlite->GetAncestors(id);
      if (!ancestors) {
        memory.FailAncestorsFor(id, ancestors.error().message);
      } else {
        for (std::string& a : *ancestors) memory.AddEdge(std::move(a), id);
      }
    }
  }
};

TEST(WalkPathsTest, RowReadersAndPlainCallsGiveTheSameWalks) {
  const std::int64_t hopLimits[] = {-1, 0, 1, 2, 3, 5, 50, kMaxInt};
  const std::int64_t topKs[] = {0, 1, 3, 10, 100, kMaxInt};
  std::size_t nonEmpty = 0;
  std::size_t skipped = 0;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RandomGraph g(seed);
    ASSERT_TRUE(g.sqlite);
    PlainCalls plain(*g.sqlite);
    std::mt19937_64 rng(seed * 7919);
    for (int walk = 0; walk < 24; ++walk) {
      const std::string& start = g.ids[rng() % g.ids.size()];
      const std::int64_t maxHops = hopLimits[rng() % std::size(hopLimits)];
      const std::int64_t topK = topKs[rng() % std::size(topKs)];
      SCOPED_TRACE(testing::Message() << "start " << start << ", max_hops " << maxHops << ", top_k " << topK);
      const Walked fast = WalkOver(*g.sqlite, start, maxHops, topK);
      const Walked slow = WalkOver(plain, start, maxHops, topK);
      const Walked memory = WalkOver(g.memory, start, maxHops, topK);
      ExpectSameWalk(fast, ReferenceWalk(g.memory, start, maxHops, topK));
      ExpectSameWalk(fast, slow);
      ExpectSameWalk(fast, memory);
      if (fast.timeline) ++nonEmpty;
      skipped += fast.stats.skippedRows + fast.stats.skippedAncestors;
    }
  }
  // The graphs are meant to exercise the paths: most walks find decisions and many meet bad rows.
  EXPECT_GT(nonEmpty, 300u);
  EXPECT_GT(skipped, 100u);
}

// A walk keeps only the decisions that can still make the timeline. Where every decision shares one
// score, none may be dropped, since the heap's tie order decides which come out; where scores fall
// with depth, the cut happens at the score of the topK-th decision pushed.
TEST(WalkPathsTest, TimelineCutsAtEqualScoresAsTheHeapDoes) {
  // S <- A, B, C; A <- D, E; B <- F; C <- G, H.
  TempDb db;
  db.CreateDecisionTables();
  for (const char* id : {"S", "A", "B", "C", "D", "E", "F", "G", "H"}) {
    db.InsertDecision(id, std::string("statement ") + id, "active", "{}", "[]", "2024-05-01");
  }
  for (const auto& [source, target] : std::vector<std::pair<const char*, const char*>>{
           {"A", "S"}, {"B", "S"}, {"C", "S"}, {"D", "A"}, {"E", "A"}, {"F", "B"}, {"G", "C"}, {"H", "C"}}) {
    db.InsertEdge(source, target);
  }
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  PlainCalls plain(**store);
  for (std::int64_t maxHops : {std::int64_t{2}, std::int64_t{3}, kMaxInt}) {
    for (std::int64_t topK = 1; topK <= 10; ++topK) {
      SCOPED_TRACE(testing::Message() << "max_hops " << maxHops << ", top_k " << topK);
      const Walked fast = WalkOver(**store, "S", maxHops, topK);
      ExpectSameWalk(fast, ReferenceWalk(**store, "S", maxHops, topK));
      ExpectSameWalk(fast, WalkOver(plain, "S", maxHops, topK));
      ASSERT_TRUE(fast.timeline);
      EXPECT_EQ(fast.timeline->size(), std::min<std::int64_t>(topK, 9));
    }
  }
}

// A walk far larger than the buffers a thread keeps (ids past the arena's buffer, a visited set and a
// queue past what is kept) and small walks before and after it on the same thread give what the
// reference walk gives.
TEST(WalkPathsTest, WalksLargerThanTheKeptBuffersLeaveLaterWalksUnharmed) {
  TempDb db;
  db.CreateDecisionTables(true);
  constexpr int kDecisions = 24000;
  const auto id = [](int n) { return fmt::format("decision-{:06}-{}", n, std::string(64, 'x')); };
  std::string sql = "BEGIN;";
  for (int n = 0; n < kDecisions; ++n) {
    sql += fmt::format("INSERT INTO decisions VALUES ('{}', 'statement', 'active', '{{}}', '[\"t\"]', '2024-05-01');",
                       id(n));
    // Each decision derives from three later ones, so a walk from the first reaches them all.
    for (int k = 1; k <= 3; ++k) {
      if (n * 3 + k < kDecisions) sql += fmt::format("INSERT INTO edges VALUES ('{}', '{}');", id(n * 3 + k), id(n));
    }
  }
  db.Exec(sql + "COMMIT;");
  auto store = NewSQLiteStore(db.Path());
  ASSERT_TRUE(store) << store.error().message;
  PlainCalls plain(**store);
  struct Walk {
    int start;
    std::int64_t maxHops, topK;
  };
  for (const Walk& w : {Walk{5, 3, 10}, Walk{0, 100, 50}, Walk{7, 2, 10}, Walk{0, 100, kDecisions}, Walk{9, 4, 3}}) {
    SCOPED_TRACE(testing::Message() << "start " << w.start << ", max_hops " << w.maxHops << ", top_k " << w.topK);
    const Walked want = ReferenceWalk(**store, id(w.start), w.maxHops, w.topK);
    ExpectSameWalk(WalkOver(**store, id(w.start), w.maxHops, w.topK), want);
    ExpectSameWalk(WalkOver(plain, id(w.start), w.maxHops, w.topK), want);
  }
}

// Walks on many threads at once over one store, each thread with its own kept buffers and its own
// connection, give what the same walks give one after another.
TEST(WalkConcurrencyTest, ThreadsWalkingAtOnceGetTheSameTimelines) {
  RandomGraph g(42);
  ASSERT_TRUE(g.sqlite);
  struct Job {
    std::string start;
    std::int64_t maxHops, topK;
  };
  std::vector<Job> jobs;
  std::vector<Walked> want;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 40; ++i) {
    jobs.push_back(Job{g.ids[rng() % g.ids.size()], static_cast<std::int64_t>(rng() % 6),
                       1 + static_cast<std::int64_t>(rng() % 30)});
    want.push_back(ReferenceWalk(g.memory, jobs.back().start, jobs.back().maxHops, jobs.back().topK));
  }
  constexpr int kThreads = 8;
  std::vector<std::vector<Walked>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
          const Job& j = jobs[(k + static_cast<std::size_t>(t) * 7) % jobs.size()];
          got[t].push_back(WalkOver(*g.sqlite, j.start, j.maxHops, j.topK));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "thread " << t << ", walk " << k);
      ExpectSameWalk(got[t][k], want[(k + static_cast<std::size_t>(t) * 7) % jobs.size()]);
    }
  }
}

// A store that walks from inside a walk (a nested walk on the same thread) must not disturb the
// outer one's state.
class WalkingStore final : public Storage {
 public:
  explicit WalkingStore(Storage& inner) : inner_(inner) {}
  Result<std::vector<std::string>> GetAncestors(std::string_view id) override { return inner_.GetAncestors(id); }
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    return inner_.GetDecisionMetadata(id);
  }
  Result<bool> ReadDecisionForWalk(std::string_view id, DecisionRowSink& sink) override {
    auto nested = WalkBack(inner_, id, "", "", 3, 5);
    if (nested && *nested) nestedDecisions_ += (*nested)->size();
    return inner_.ReadDecisionForWalk(id, sink);
  }
  Status ReadAncestorsForWalk(std::string_view id, AncestorSink& sink) override {
    return inner_.ReadAncestorsForWalk(id, sink);
  }
  std::size_t NestedDecisions() const { return nestedDecisions_; }

 private:
  Storage& inner_;
  std::size_t nestedDecisions_ = 0;
};

TEST(WalkPathsTest, NestedWalksLeaveTheOuterWalkAlone) {
  RandomGraph g(99);
  ASSERT_TRUE(g.sqlite);
  WalkingStore walking(*g.sqlite);
  for (const char* start : {"d0", "d1", "d5"}) {
    SCOPED_TRACE(start);
    const Walked outer = WalkOver(walking, start, 4, 20);
    ExpectSameWalk(outer, WalkOver(*g.sqlite, start, 4, 20));
  }
  EXPECT_GT(walking.NestedDecisions(), 0u);
}

}  // namespace
}  // namespace pellith
