/*
 * Checks that WalkBack goes breadth first from one decision to its ancestors up to a hop limit,
 * scores each by its distance and returns the topK best. Each walk test fills a MemoryStore with
 * decisions and edges, runs the walk and compares ids and scores with fixed expectations. The
 * store logs the calls made to it, and many tests read that log to pin down what was fetched, in
 * which order and how often. Expected ids stand in output order, so a change in how equal scores
 * are ordered breaks tests even where the scores stay right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/walk.h"
#include "support/memory_store.h"

namespace pellith {
namespace {

using test::MakeDecision;
using test::MemoryStore;
using CallKind = MemoryStore::CallKind;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Unwraps the outer layer of the result, which tells success from an error, and leaves the inner
// optional, which tells a timeline from an absent one. An error is recorded as a failure here and
// then returned as nullopt, so a caller that expects an absent timeline still fails on an error.
// Tests that look at both layers themselves call WalkBack directly.
std::optional<std::vector<DecisionRecordSummary>> Walk(MemoryStore& store, std::string_view start, std::int64_t maxHops,
                                                       std::int64_t topK) {
  auto result = WalkBack(store, start, "some query", "architect", maxHops, topK);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : std::nullopt;
}

// An absent timeline gives the same empty list as an empty one, so tests for which the difference
// matters check has_value() as well.
std::vector<std::string> IdsOf(const std::optional<std::vector<DecisionRecordSummary>>& timeline) {
  std::vector<std::string> ids;
  if (timeline) {
    for (const auto& d : *timeline) ids.push_back(d.ID);
  }
  return ids;
}

std::vector<double> ScoresOf(const std::optional<std::vector<DecisionRecordSummary>>& timeline) {
  std::vector<double> scores;
  if (timeline) {
    for (const auto& d : *timeline) scores.push_back(d.Score);
  }
  return scores;
}

// The metadata call is the first one made for a decision, so these ids show the order of visiting,
// which the timeline, sorted by score, does not.
std::vector<std::string> MetadataOrder(const MemoryStore& store) {
  std::vector<std::string> ids;
  for (const auto& call : store.Calls()) {
    if (call.kind == CallKind::kMetadata) ids.push_back(call.id);
  }
  return ids;
}

// A chain of stored decisions where each one derives from the next: ids[0] <- ids[1] <- ...
void AddChain(MemoryStore& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) store.AddDecision(MakeDecision(id));
  // AddEdge takes the ancestor first and the decision derived from it second. The bound is written
  // as i + 1 < size because size() - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) store.AddEdge(ids[i + 1], ids[i]);
}

// S <- A, B, C (in that order); A <- D, E.
void AddFanOut(MemoryStore& store) {
  for (const char* id : {"S", "A", "B", "C", "D", "E"}) store.AddDecision(MakeDecision(id));
  // The order of these calls matters: the tests expect the ancestors of S to be visited as A, B,
  // C, and the order among equal scores follows from that.
  store.AddEdge("A", "S");
  store.AddEdge("B", "S");
  store.AddEdge("C", "S");
  store.AddEdge("D", "A");
  store.AddEdge("E", "A");
}

// One row of the hop limit table; ids and scores run in parallel, best score first.
struct HopCase {
  std::int64_t maxHops;
  std::vector<std::string> ids;
  std::vector<double> scores;
};

TEST(WalkBackTest, ScoresFallWithDistanceUnderEachHopLimit) {
  // The scores follow 0.3 + 0.3 * (maxHops - depth) / maxHops, with 0.6 for a limit of zero. With
  // a limit of 3, depth 1 gives 0.3 + 0.3 * 2 / 3 = 0.5 and depth 3 gives 0.3. With a limit of 10
  // the chain ends at depth 5, so the lowest score is about 0.45 and not 0.3.
  const std::vector<HopCase> cases = {
      {0, {"S"}, {0.6}},
      {1, {"S", "P"}, {0.6, 0.3}},
      {2, {"S", "P", "G"}, {0.6, 0.44999999999999996, 0.3}},
      {3, {"S", "P", "G", "X"}, {0.6, 0.5, 0.39999999999999997, 0.3}},
      {4, {"S", "P", "G", "X", "Y"}, {0.6, 0.5249999999999999, 0.44999999999999996, 0.375, 0.3}},
      // Here dividing before multiplying matters in the last digit.
      {10, {"S", "P", "G", "X", "Y", "Z"}, {0.6, 0.5700000000000001, 0.54, 0.51, 0.48, 0.44999999999999996}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxHops);
    MemoryStore store;
    AddChain(store, {"S", "P", "G", "X", "Y", "Z"});
    auto timeline = Walk(store, "S", c.maxHops, 10);
    EXPECT_EQ(IdsOf(timeline), c.ids);
    // Comparing the vectors uses plain ==, with no tolerance, so reordering the arithmetic of the
    // score can fail here although the result is mathematically the same.
    EXPECT_EQ(ScoresOf(timeline), c.scores);  // exact doubles
  }
}

TEST(WalkBackTest, ScoresAreFiniteAndWithinRangeForEveryHopLimit) {
  // From 2^53 upwards a double can no longer hold every integer, so the limits on both sides of it
  // and at the top of the range exercise the rounding of the limit and of the hops left.
  for (std::int64_t maxHops : {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, std::int64_t{1} << 51,
                               std::int64_t{1} << 53, kMaxInt - 1, kMaxInt}) {
    SCOPED_TRACE(maxHops);
    MemoryStore store;
    AddChain(store, {"S", "P", "G", "X"});
    auto timeline = Walk(store, "S", maxHops, 10);
    ASSERT_TRUE(timeline.has_value());
    EXPECT_EQ(timeline->front().Score, 0.6);
    double previous = 0.6;
    for (const auto& d : *timeline) {
      EXPECT_TRUE(std::isfinite(d.Score)) << d.ID;
      EXPECT_GE(d.Score, 0.3) << d.ID;
      // Equal neighbours are allowed: at kMaxInt both the limit and the limit less 3 round to 2^63
      // as doubles, their ratio is 1 and the whole chain scores 0.6.
      EXPECT_LE(d.Score, previous) << d.ID;
      previous = d.Score;
    }
  }
}

TEST(WalkBackTest, ScoreHelperStaysFiniteAtExtremes) {
  EXPECT_EQ(WalkScore(0, 0), 0.6);
  EXPECT_EQ(WalkScore(kMaxInt, 0), 0.6);
  EXPECT_EQ(WalkScore(kMaxInt, kMaxInt), 0.3);
  EXPECT_EQ(WalkScore(5, 5), 0.3);
  EXPECT_EQ(WalkScore(13, 5), 0.4846153846153846);
  EXPECT_EQ(WalkScore(13, 6), 0.4615384615384615);
  // Far outside the walk's range the integer difference would overflow 64 bits.
  EXPECT_TRUE(std::isfinite(WalkScore(kMaxInt, kMinInt)));
  EXPECT_TRUE(std::isfinite(WalkScore(kMinInt, kMaxInt)));
}

// The ties come out as A, C, B and E, D, which is what an array heap gives when it is filled in
// visiting order, each pop moves the last leaf to the root and equal scores are not swapped.
// Popping S from [S A B C D E] puts E at the root; A and then C rise past it, leaving [A C B E D],
// so C comes before B.
TEST(WalkBackTest, VisitsBreadthFirstWithAncestorsInStoreOrder) {
  MemoryStore store;
  AddFanOut(store);
  auto timeline = Walk(store, "S", 2, 10);
  EXPECT_EQ(MetadataOrder(store), (std::vector<std::string>{"S", "A", "B", "C", "D", "E"}));
  // S scores 0.6, A/B/C 0.45 and D/E 0.3; the heap breaks the ties.
  EXPECT_EQ(IdsOf(timeline), (std::vector<std::string>{"S", "A", "C", "B", "E", "D"}));
  EXPECT_EQ(ScoresOf(timeline),
            (std::vector<double>{0.6, 0.44999999999999996, 0.44999999999999996, 0.44999999999999996, 0.3, 0.3}));
}

// With all scores equal nothing sinks after a pop: the last leaf moves to the root and is the next
// one out. After S the rest therefore comes out in reverse order of visiting.
TEST(WalkBackTest, EqualScoresComeOutInHeapOrder) {
  // With the largest hop limit the first depths all score 0.6, so only the heap orders them.
  MemoryStore store;
  AddFanOut(store);
  auto timeline = Walk(store, "S", kMaxInt, 10);
  EXPECT_EQ(IdsOf(timeline), (std::vector<std::string>{"S", "E", "D", "C", "B", "A"}));
  EXPECT_EQ(ScoresOf(timeline), std::vector<double>(6, 0.6));
}

// R is an ancestor of both A and B and is queued or met twice, yet must be fetched and listed
// once. At depth 2 of 2 it gets the lowest score, 0.3.
TEST(WalkBackTest, DiamondReachesSharedAncestorOnceAtItsFirstDepth) {
  MemoryStore store;
  for (const char* id : {"S", "A", "B", "R"}) store.AddDecision(MakeDecision(id));
  store.AddEdge("A", "S");
  store.AddEdge("B", "S");
  store.AddEdge("R", "A");
  store.AddEdge("R", "B");
  auto timeline = Walk(store, "S", 2, 10);
  EXPECT_EQ(IdsOf(timeline), (std::vector<std::string>{"S", "A", "B", "R"}));
  EXPECT_EQ(timeline->back().Score, 0.3);  // depth 2
  EXPECT_EQ(store.CallsFor(CallKind::kMetadata, "R"), 1u);
}

// The hop limit of 50 is far beyond these graphs, so it is remembering the decisions already seen
// that keeps each to one fetch. Without that, the two-cycle would go back and forth between S and
// P until the limit. G is stored in each case but linked only in the last, so it must not turn up
// in the others.
TEST(WalkBackTest, CyclesAndRepeatedEdgesTerminateWithEachDecisionOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edges;  // (source, target)
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"two-cycle", {{"P", "S"}, {"S", "P"}}, {"S", "P"}},
      {"self-loop", {{"S", "S"}, {"P", "S"}}, {"S", "P"}},
      {"same edge twice", {{"P", "S"}, {"P", "S"}}, {"S", "P"}},
      {"three-cycle", {{"P", "S"}, {"G", "P"}, {"S", "G"}}, {"S", "P", "G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    for (const char* id : {"S", "P", "G"}) store.AddDecision(MakeDecision(id));
    for (const auto& [source, target] : c.edges) store.AddEdge(source, target);
    auto timeline = Walk(store, "S", 50, 10);
    EXPECT_EQ(IdsOf(timeline), c.ids);
    EXPECT_EQ(store.MetadataCalls(), c.ids.size());
    EXPECT_EQ(store.AncestorCalls(), c.ids.size());
  }
}

// Z has a row of its own but is reachable only through M. As M is looked up and found absent, its
// ancestors are never asked for and Z stays unknown, while M's sibling B is still visited.
TEST(WalkBackTest, MissingAncestorIsSkippedAndItsAncestorsUnexplored) {
  MemoryStore store;
  store.AddDecision(MakeDecision("S"));
  store.AddDecision(MakeDecision("B"));
  store.AddDecision(MakeDecision("Z"));
  store.AddEdge("M", "S");  // M has no decision row
  store.AddEdge("B", "S");
  store.AddEdge("Z", "M");
  auto timeline = Walk(store, "S", 5, 10);
  EXPECT_EQ(IdsOf(timeline), (std::vector<std::string>{"S", "B"}));
  EXPECT_EQ(store.CallsFor(CallKind::kMetadata, "M"), 1u);
  EXPECT_EQ(store.CallsFor(CallKind::kAncestors, "M"), 0u);
  EXPECT_EQ(store.CallsFor(CallKind::kMetadata, "Z"), 0u);
}

// A failure at one decision costs that decision or its ancestors, never the whole result. D hangs
// on A alone, so it is not fetched in either case.
TEST(WalkBackTest, StoreErrorsAreAbsorbed) {
  // S <- A, B; A <- D; B <- E.
  struct Case {
    const char* name;
    bool failMetadata;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      // A is dropped along with its ancestors; the rest of the walk goes on.
      {"metadata error", true, {"S", "B", "E"}},
      // A stays scored, only its ancestors are lost.
      {"ancestor error", false, {"S", "A", "B", "E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    for (const char* id : {"S", "A", "B", "D", "E"}) store.AddDecision(MakeDecision(id));
    store.AddEdge("A", "S");
    store.AddEdge("B", "S");
    store.AddEdge("D", "A");
    store.AddEdge("E", "B");
    if (c.failMetadata) {
      store.FailMetadataFor("A");
    } else {
      store.FailAncestorsFor("A");
    }
    auto result = WalkBack(store, "S", "", "", 3, 10);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(IdsOf(*result), c.ids);
    EXPECT_EQ(store.CallsFor(CallKind::kMetadata, "D"), 0u);
    // A failed metadata call means the ancestors are not asked for at all; a failing ancestor call
    // is still logged, hence the one.
    EXPECT_EQ(store.CallsFor(CallKind::kAncestors, "A"), c.failMetadata ? 0u : 1u);
  }
}

// The count of reached decisions covers those whose row was read within the hop limit, before topK
// is applied. With all readable that is S, A, B, C, D, E and F, so 7; M adds to no counter because
// it is absent. With A's row failing, D is lost too: 5 reached and 1 skipped row.
TEST(WalkBackTest, StatsCountReachedAndSkippedDecisionsWithoutChangingTheWalk) {
  // S <- A, B, M, C; A <- D; B <- E; C <- F. M has no row (absent, not unreadable).
  struct Case {
    const char* name;
    std::vector<std::string> badRows;
    std::vector<std::string> badAncestors;
    std::int64_t maxHops;
    std::int64_t topK;
    WalkStats stats;
  };
  const std::vector<Case> cases = {
      {"all readable", {}, {}, 3, 10, {7, 0, 0}},
      {"top-k does not limit the count", {}, {}, 3, 2, {7, 0, 0}},
      {"nothing taken", {}, {}, 3, 0, {7, 0, 0}},
      {"hop limit", {}, {}, 1, 10, {4, 0, 0}},
      {"unreadable row drops its ancestors too", {"A"}, {}, 3, 10, {5, 1, 0}},
      {"unreadable ancestors keep the decision", {}, {"A", "C"}, 3, 10, {5, 0, 2}},
      {"both kinds", {"B"}, {"C"}, 3, 10, {4, 1, 1}},
      {"unreadable start", {"S"}, {}, 3, 10, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fill = [&c](MemoryStore& store) {
      for (const char* id : {"S", "A", "B", "C", "D", "E", "F"}) store.AddDecision(MakeDecision(id));
      for (const char* a : {"A", "B", "M", "C"}) store.AddEdge(a, "S");
      store.AddEdge("D", "A");
      store.AddEdge("E", "B");
      store.AddEdge("F", "C");
      for (const auto& id : c.badRows) store.FailMetadataFor(id);
      for (const auto& id : c.badAncestors) store.FailAncestorsFor(id);
    };
    MemoryStore counted;
    fill(counted);
    // Values that no case expects show that the walk sets all three counters itself instead of
    // adding to what it is given.
    WalkStats stats{99, 99, 99};
    auto withStats = WalkBack(counted, "S", "", "", c.maxHops, c.topK, &stats);
    EXPECT_EQ(stats.reached, c.stats.reached);
    EXPECT_EQ(stats.skippedRows, c.stats.skippedRows);
    EXPECT_EQ(stats.skippedAncestors, c.stats.skippedAncestors);

    // A second store filled the same way keeps the two call logs apart, so they can be compared
    // call by call.
    MemoryStore plain;
    fill(plain);
    auto without = WalkBack(plain, "S", "", "", c.maxHops, c.topK);
    ASSERT_TRUE(withStats.has_value());
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(IdsOf(*withStats), IdsOf(*without));
    EXPECT_EQ(ScoresOf(*withStats), ScoresOf(*without));
    EXPECT_EQ(counted.Calls(), plain.Calls());
  }
}

// The row exists but cannot be read, and the outcome is the same as for a missing start: success
// outside, no timeline inside.
TEST(WalkBackTest, FailingStartGivesAbsentResultWithoutError) {
  MemoryStore store;
  store.AddDecision(MakeDecision("S"));
  store.FailMetadataFor("S");
  auto result = WalkBack(store, "S", "", "", 3, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// Zero and negative values give an absent timeline rather than an empty one, and a value above the
// six decisions found gives all six. The cut keeps the heap's order: 3 takes S, A and C, not B.
TEST(WalkBackTest, TopKLimitsTheTimelineAfterAFullWalk) {
  struct Case {
    std::int64_t topK;
    std::optional<std::vector<std::string>> ids;
  };
  const std::vector<Case> cases = {
      {kMinInt, std::nullopt},
      {-1, std::nullopt},
      {0, std::nullopt},
      {1, std::vector<std::string>{"S"}},
      {3, std::vector<std::string>{"S", "A", "C"}},
      {6, std::vector<std::string>{"S", "A", "C", "B", "E", "D"}},
      {kMaxInt, std::vector<std::string>{"S", "A", "C", "B", "E", "D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topK);
    MemoryStore store;
    AddFanOut(store);
    auto timeline = Walk(store, "S", 2, c.topK);
    EXPECT_EQ(timeline.has_value(), c.ids.has_value());
    if (c.ids) {
      EXPECT_EQ(IdsOf(timeline), *c.ids);
    }
    EXPECT_EQ(store.MetadataCalls(), 6u);  // the walk never stops early
  }
}

TEST(WalkBackTest, MissingStartGivesAbsentResult) {
  MemoryStore store;
  store.AddDecision(MakeDecision("A"));
  store.AddEdge("A", "S");
  auto result = WalkBack(store, "S", "", "", 3, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  // The log holds a single lookup, so the edge from A is never followed when the start has no row.
  EXPECT_EQ(store.Calls(), (std::vector<MemoryStore::Call>{{CallKind::kMetadata, "S"}}));
}

// The limit is applied to the ancestors after they are fetched, which is why the log shows an
// ancestor call for S but no metadata call for A, B or C.
TEST(WalkBackTest, ZeroHopsGivesTheStartAloneWithAncestorsFetchedButDropped) {
  MemoryStore store;
  AddFanOut(store);
  auto timeline = Walk(store, "S", 0, 10);
  ASSERT_TRUE(timeline.has_value());
  ASSERT_EQ(timeline->size(), 1u);
  EXPECT_EQ(timeline->front().ID, "S");
  EXPECT_EQ(timeline->front().Score, 0.6);
  EXPECT_EQ(store.Calls(), (std::vector<MemoryStore::Call>{{CallKind::kMetadata, "S"}, {CallKind::kAncestors, "S"}}));
}

// Unlike a limit of zero, a negative one ends the walk before the store is touched, even for the
// start.
TEST(WalkBackTest, NegativeHopsFetchNothing) {
  for (std::int64_t maxHops : {std::int64_t{-1}, std::int64_t{-7}, kMinInt}) {
    SCOPED_TRACE(maxHops);
    MemoryStore store;
    AddFanOut(store);
    auto timeline = Walk(store, "S", maxHops, 10);
    EXPECT_FALSE(timeline.has_value());
    EXPECT_TRUE(store.Calls().empty());
  }
}

TEST(WalkBackTest, EachReachedDecisionCostsMetadataThenAncestorsOnce) {
  // A small layered DAG with shared ancestors, walked past its depth and cut at its depth.
  MemoryStore store;
  const std::vector<std::string> ids = {"S", "A", "B", "C", "D", "E", "F", "G"};
  for (const auto& id : ids) store.AddDecision(MakeDecision(id));
  // C is an ancestor of both A and B, and the last edge makes S an ancestor of G, so the full walk
  // also meets its own start again. The depths are S 0; A and B 1; C, D and E 2; F and G 3.
  const std::vector<std::pair<std::string, std::string>> edges = {
      {"A", "S"}, {"B", "S"}, {"C", "A"}, {"D", "A"}, {"C", "B"}, {"E", "B"}, {"F", "C"}, {"G", "E"}, {"S", "G"}};
  for (const auto& [source, target] : edges) store.AddEdge(source, target);

  auto timeline = Walk(store, "S", 10, 100);
  ASSERT_TRUE(timeline.has_value());
  EXPECT_EQ(timeline->size(), ids.size());
  const auto calls = store.Calls();
  // Must stop the test when it fails: the loop below reads calls[i + 1] and relies on an even
  // number of entries.
  ASSERT_EQ(calls.size(), 2 * ids.size());
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].kind, CallKind::kMetadata);
    EXPECT_EQ(calls[i + 1].kind, CallKind::kAncestors);
    EXPECT_EQ(calls[i + 1].id, calls[i].id);
  }
  for (const auto& id : ids) EXPECT_EQ(store.CallsFor(CallKind::kMetadata, id), 1u) << id;

  // Cut at depth 2: F and G (depth 3) are known as ancestors but never fetched.
  store.ResetCalls();
  timeline = Walk(store, "S", 2, 100);
  EXPECT_EQ(IdsOf(timeline).size(), 6u);
  EXPECT_EQ(store.MetadataCalls(), 6u);
  EXPECT_EQ(store.AncestorCalls(), 6u);
  EXPECT_EQ(store.CallsFor(CallKind::kMetadata, "F"), 0u);
}

// Compares the fields one by one, so that a field lost on the way through the walk and the heap
// shows up by name. Score is the exception: it is set by the walk, 0.6 for the start.
TEST(WalkBackTest, SummariesArriveWhole) {
  MemoryStore store;
  DecisionRecordSummary start = MakeDecision("S", "validated", std::vector<std::string>{"policy", "critical"});
  start.RoleExposure = std::map<std::string, bool>{{"architect", true}, {"cfo", false}};
  start.EvidenceRefs = {"doc-1"};
  start.Statement = std::string(200, 'x');  // beyond any small-string buffer
  store.AddDecision(start);
  auto timeline = Walk(store, "S", 1, 1);
  ASSERT_TRUE(timeline.has_value());
  const DecisionRecordSummary& got = timeline->front();
  EXPECT_EQ(got.ID, start.ID);
  EXPECT_EQ(got.Timestamp, start.Timestamp);
  EXPECT_EQ(got.Statement, start.Statement);
  EXPECT_EQ(got.LifecycleState, start.LifecycleState);
  EXPECT_EQ(got.Tags, start.Tags);
  EXPECT_EQ(got.RoleExposure, start.RoleExposure);
  EXPECT_EQ(got.EvidenceRefs, start.EvidenceRefs);
  EXPECT_EQ(got.Score, 0.6);
}

}  // namespace
}  // namespace pellith
