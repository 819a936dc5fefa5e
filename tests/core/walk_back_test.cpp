/*
 * Runs the backward walk from a start decision over an in-memory store and checks both its result
 * and the store calls it makes. Tests add decisions and edges, call the walk, then compare ids,
 * exact scores and the recorded calls. The walk goes breadth first, reading a decision's metadata
 * before its ancestors, and the timeline then comes off a heap by score. The result has two
 * layers: an outer one for errors and an inner one that is absent when there is no timeline.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/bundle.h"
#include "support/memory_store.h"

namespace pellith {
namespace {

using test::makeDecision;
using test::MemoryStore;
using CallKind = MemoryStore::CallKind;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Takes off the outer layer of the result. An error fails the test but gives an absent timeline,
// so the calling test can go on.
std::optional<std::vector<DecisionRecordSummary>> walk(MemoryStore& store, std::string_view start, std::int64_t maxHops,
                                                       std::int64_t topK) {
  auto result = WalkBack(store, start, "some query", "architect", maxHops, topK);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : std::nullopt;
}

// An absent timeline also gives an empty list, so tests for which the difference matters check
// has_value() themselves.
std::vector<std::string> idsOf(const std::optional<std::vector<DecisionRecordSummary>>& timeline) {
  std::vector<std::string> ids;
  if (timeline) {
    for (const auto& d : *timeline) ids.push_back(d.ID);
  }
  return ids;
}

std::vector<double> scoresOf(const std::optional<std::vector<DecisionRecordSummary>>& timeline) {
  std::vector<double> scores;
  if (timeline) {
    for (const auto& d : *timeline) scores.push_back(d.Score);
  }
  return scores;
}

// The recorded metadata calls show the order of the visits, which the timeline hides because it is
// sorted by score.
std::vector<std::string> metadataOrder(const MemoryStore& store) {
  std::vector<std::string> ids;
  for (const auto& call : store.calls()) {
    if (call.kind == CallKind::Metadata) ids.push_back(call.id);
  }
  return ids;
}

// A chain of stored decisions where each one derives from the next: ids[0] <- ids[1] <- ...
void addChain(MemoryStore& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) store.addDecision(makeDecision(id));
  // An edge goes from source to target, and the source is the ancestor the walk moves to. Writing
  // the bound as i + 1 keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) store.addEdge(ids[i + 1], ids[i]);
}

// S <- A, B, C (in that order); A <- D, E.
void addFanOut(MemoryStore& store) {
  for (const char* id : {"S", "A", "B", "C", "D", "E"}) store.addDecision(makeDecision(id));
  // The order in which edges are added matters: the walk meets the ancestors in that order, which
  // also decides how ties fall in the heap.
  store.addEdge("A", "S");
  store.addEdge("B", "S");
  store.addEdge("C", "S");
  store.addEdge("D", "A");
  store.addEdge("E", "A");
}

struct HopCase {
  std::int64_t maxHops;
  std::vector<std::string> ids;
  std::vector<double> scores;
};

TEST(WalkBackTest, ScoresFallWithDistanceUnderEachHopLimit) {
  // A score is 0.3 + 0.3 * (maxHops - depth) / maxHops. With 4 hops, P at depth 1 gets 0.3 + 0.3 *
  // 3 / 4 = 0.525, and Y at depth 4 gets 0.3. With 0 hops the start still scores 0.6, so the
  // division by zero has to be avoided. With 10 hops the chain ends first, and its last score
  // stays above 0.3.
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
    addChain(store, {"S", "P", "G", "X", "Y", "Z"});
    auto timeline = walk(store, "S", c.maxHops, 10);
    EXPECT_EQ(idsOf(timeline), c.ids);
    EXPECT_EQ(scoresOf(timeline), c.scores);  // exact doubles
  }
}

TEST(WalkBackTest, ScoresAreFiniteAndWithinRangeForEveryHopLimit) {
  // Above 2^53 a double cannot hold every integer, so neighbouring depths can round to the same
  // score. The check below therefore allows equal scores but no rise.
  for (std::int64_t maxHops : {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, std::int64_t{1} << 51,
                               std::int64_t{1} << 53, kMaxInt - 1, kMaxInt}) {
    SCOPED_TRACE(maxHops);
    MemoryStore store;
    addChain(store, {"S", "P", "G", "X"});
    auto timeline = walk(store, "S", maxHops, 10);
    ASSERT_TRUE(timeline.has_value());
    EXPECT_EQ(timeline->front().Score, 0.6);
    double previous = 0.6;
    for (const auto& d : *timeline) {
      EXPECT_TRUE(std::isfinite(d.Score)) << d.ID;
      EXPECT_GE(d.Score, 0.3) << d.ID;
      EXPECT_LE(d.Score, previous) << d.ID;
      previous = d.Score;
    }
  }
}

TEST(WalkBackTest, ScoreHelperStaysFiniteAtExtremes) {
  EXPECT_EQ(walkScore(0, 0), 0.6);
  EXPECT_EQ(walkScore(kMaxInt, 0), 0.6);
  EXPECT_EQ(walkScore(kMaxInt, kMaxInt), 0.3);
  EXPECT_EQ(walkScore(5, 5), 0.3);
  // 0.3 + 0.3 * 8 / 13; the hop limit is the first argument and the depth the second.
  EXPECT_EQ(walkScore(13, 5), 0.4846153846153846);
  EXPECT_EQ(walkScore(13, 6), 0.4615384615384615);
  // Far outside the walk's range the integer difference would overflow 64 bits.
  EXPECT_TRUE(std::isfinite(walkScore(kMaxInt, kMinInt)));
  // The opposite extreme, with a negative limit. Only a finite result is required here, not a
  // particular value.
  EXPECT_TRUE(std::isfinite(walkScore(kMinInt, kMaxInt)));
}

TEST(WalkBackTest, VisitsBreadthFirstWithAncestorsInStoreOrder) {
  MemoryStore store;
  addFanOut(store);
  auto timeline = walk(store, "S", 2, 10);
  // The visits follow the edge order, unlike the timeline checked next.
  EXPECT_EQ(metadataOrder(store), (std::vector<std::string>{"S", "A", "B", "C", "D", "E"}));
  // S scores 0.6, A/B/C 0.45 and D/E 0.3; the heap breaks the ties.
  EXPECT_EQ(idsOf(timeline), (std::vector<std::string>{"S", "A", "C", "B", "E", "D"}));
  EXPECT_EQ(scoresOf(timeline),
            (std::vector<double>{0.6, 0.44999999999999996, 0.44999999999999996, 0.44999999999999996, 0.3, 0.3}));
}

TEST(WalkBackTest, EqualScoresComeOutInHeapOrder) {
  // With the largest hop limit the first depths all score 0.6, so only the heap orders them.
  MemoryStore store;
  addFanOut(store);
  auto timeline = walk(store, "S", kMaxInt, 10);
  // With all scores equal, removing the top puts the last entry there and nothing displaces it.
  // After S the ids therefore come out in the reverse of the order in which they were pushed.
  EXPECT_EQ(idsOf(timeline), (std::vector<std::string>{"S", "E", "D", "C", "B", "A"}));
  EXPECT_EQ(scoresOf(timeline), std::vector<double>(6, 0.6));
}

TEST(WalkBackTest, DiamondReachesSharedAncestorOnceAtItsFirstDepth) {
  MemoryStore store;
  for (const char* id : {"S", "A", "B", "R"}) store.addDecision(makeDecision(id));
  store.addEdge("A", "S");
  store.addEdge("B", "S");
  // R is an ancestor of both A and B, so the walk meets it twice at depth 2 but must fetch and
  // score it once.
  store.addEdge("R", "A");
  store.addEdge("R", "B");
  auto timeline = walk(store, "S", 2, 10);
  EXPECT_EQ(idsOf(timeline), (std::vector<std::string>{"S", "A", "B", "R"}));
  EXPECT_EQ(timeline->back().Score, 0.3);  // depth 2
  EXPECT_EQ(store.callsFor(CallKind::Metadata, "R"), 1u);
}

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
    for (const char* id : {"S", "P", "G"}) store.addDecision(makeDecision(id));
    for (const auto& [source, target] : c.edges) store.addEdge(source, target);
    // Fifty hops are far more than these graphs need, so the hop limit cannot be what prevents
    // repeats. The call counts below show that a decision met again is not fetched again.
    auto timeline = walk(store, "S", 50, 10);
    EXPECT_EQ(idsOf(timeline), c.ids);
    EXPECT_EQ(store.metadataCalls(), c.ids.size());
    EXPECT_EQ(store.ancestorCalls(), c.ids.size());
  }
}

TEST(WalkBackTest, MissingAncestorIsSkippedAndItsAncestorsUnexplored) {
  MemoryStore store;
  store.addDecision(makeDecision("S"));
  store.addDecision(makeDecision("B"));
  store.addDecision(makeDecision("Z"));
  store.addEdge("M", "S");  // M has no decision row
  store.addEdge("B", "S");
  store.addEdge("Z", "M");
  auto timeline = walk(store, "S", 5, 10);
  EXPECT_EQ(idsOf(timeline), (std::vector<std::string>{"S", "B"}));
  // The walk learns that M is missing only by asking for it. It then does not ask for M's
  // ancestors, so Z, which is linked only through M, stays unknown.
  EXPECT_EQ(store.callsFor(CallKind::Metadata, "M"), 1u);
  EXPECT_EQ(store.callsFor(CallKind::Ancestors, "M"), 0u);
  EXPECT_EQ(store.callsFor(CallKind::Metadata, "Z"), 0u);
}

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
    for (const char* id : {"S", "A", "B", "D", "E"}) store.addDecision(makeDecision(id));
    store.addEdge("A", "S");
    store.addEdge("B", "S");
    store.addEdge("D", "A");
    store.addEdge("E", "B");
    if (c.failMetadata) {
      store.failMetadataFor("A");
    } else {
      store.failAncestorsFor("A");
    }
    // Calls WalkBack directly, because the outer layer must hold a value here: an error on a
    // single decision is not reported to the caller.
    auto result = WalkBack(store, "S", "", "", 3, 10);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(idsOf(*result), c.ids);
    EXPECT_EQ(store.callsFor(CallKind::Metadata, "D"), 0u);
    // The metadata read comes first, so when it fails the ancestors are not requested. In the
    // other case the request is made once, fails and is not repeated.
    EXPECT_EQ(store.callsFor(CallKind::Ancestors, "A"), c.failMetadata ? 0u : 1u);
  }
}

TEST(WalkBackTest, FailingStartGivesAbsentResultWithoutError) {
  MemoryStore store;
  store.addDecision(makeDecision("S"));
  store.failMetadataFor("S");
  auto result = WalkBack(store, "S", "", "", 3, 10);
  ASSERT_TRUE(result.has_value());
  // The outer layer holds a value and the inner one does not: a failing start looks the same as a
  // missing one.
  EXPECT_FALSE(result->has_value());
}

TEST(WalkBackTest, TopKLimitsTheTimelineAfterAFullWalk) {
  struct Case {
    std::int64_t topK;
    std::optional<std::vector<std::string>> ids;
  };
  // A limit of zero or less gives an absent timeline, not an empty one. A limit of 3 gives S, A, C
  // and not S, A, B, because the cut follows the heap's order among equal scores.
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
    addFanOut(store);
    auto timeline = walk(store, "S", 2, c.topK);
    EXPECT_EQ(timeline.has_value(), c.ids.has_value());
    if (c.ids) {
      EXPECT_EQ(idsOf(timeline), *c.ids);
    }
    EXPECT_EQ(store.metadataCalls(), 6u);  // the walk never stops early
  }
}

TEST(WalkBackTest, MissingStartGivesAbsentResult) {
  MemoryStore store;
  store.addDecision(makeDecision("A"));
  store.addEdge("A", "S");
  auto result = WalkBack(store, "S", "", "", 3, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  // A is stored and linked to S, yet the walk ends after the one metadata read that finds no
  // start.
  EXPECT_EQ(store.calls(), (std::vector<MemoryStore::Call>{{CallKind::Metadata, "S"}}));
}

TEST(WalkBackTest, ZeroHopsGivesTheStartAloneWithAncestorsFetchedButDropped) {
  MemoryStore store;
  addFanOut(store);
  auto timeline = walk(store, "S", 0, 10);
  ASSERT_TRUE(timeline.has_value());
  ASSERT_EQ(timeline->size(), 1u);
  EXPECT_EQ(timeline->front().ID, "S");
  EXPECT_EQ(timeline->front().Score, 0.6);
  // The ancestors of a decision at the hop limit are still requested, but none of them is fetched.
  // The exact list of calls pins that cost.
  EXPECT_EQ(store.calls(), (std::vector<MemoryStore::Call>{{CallKind::Metadata, "S"}, {CallKind::Ancestors, "S"}}));
}

TEST(WalkBackTest, NegativeHopsFetchNothing) {
  for (std::int64_t maxHops : {std::int64_t{-1}, std::int64_t{-7}, kMinInt}) {
    SCOPED_TRACE(maxHops);
    MemoryStore store;
    addFanOut(store);
    auto timeline = walk(store, "S", maxHops, 10);
    EXPECT_FALSE(timeline.has_value());
    // A negative limit ends the walk before the first read, unlike zero, which still gives the
    // start.
    EXPECT_TRUE(store.calls().empty());
  }
}

TEST(WalkBackTest, EachReachedDecisionCostsMetadataThenAncestorsOnce) {
  // A small layered DAG with shared ancestors, walked past its depth and cut at its depth.
  MemoryStore store;
  const std::vector<std::string> ids = {"S", "A", "B", "C", "D", "E", "F", "G"};
  for (const auto& id : ids) store.addDecision(makeDecision(id));
  // The depths are S 0; A and B 1; C, D and E 2; F and G 3. C is reached through both A and B, and
  // the last edge leads from G back to S, so both C and the start are met again and must not be
  // fetched twice.
  const std::vector<std::pair<std::string, std::string>> edges = {
      {"A", "S"}, {"B", "S"}, {"C", "A"}, {"D", "A"}, {"C", "B"}, {"E", "B"}, {"F", "C"}, {"G", "E"}, {"S", "G"}};
  for (const auto& [source, target] : edges) store.addEdge(source, target);

  auto timeline = walk(store, "S", 10, 100);
  ASSERT_TRUE(timeline.has_value());
  EXPECT_EQ(timeline->size(), ids.size());
  const auto calls = store.calls();
  ASSERT_EQ(calls.size(), 2 * ids.size());
  // The calls come in pairs: metadata and then ancestors for one decision, before the next
  // decision is touched.
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].kind, CallKind::Metadata);
    EXPECT_EQ(calls[i + 1].kind, CallKind::Ancestors);
    EXPECT_EQ(calls[i + 1].id, calls[i].id);
  }
  for (const auto& id : ids) EXPECT_EQ(store.callsFor(CallKind::Metadata, id), 1u) << id;

  // Cut at depth 2: F and G (depth 3) are known as ancestors but never fetched.
  store.resetCalls();
  timeline = walk(store, "S", 2, 100);
  // One start, two decisions at depth 1 and three at depth 2.
  EXPECT_EQ(idsOf(timeline).size(), 6u);
  EXPECT_EQ(store.metadataCalls(), 6u);
  // The three decisions at the limit are asked for their ancestors too, so this count equals the
  // metadata count.
  EXPECT_EQ(store.ancestorCalls(), 6u);
  EXPECT_EQ(store.callsFor(CallKind::Metadata, "F"), 0u);
}

TEST(WalkBackTest, SummariesArriveWhole) {
  MemoryStore store;
  DecisionRecordSummary start = makeDecision("S", "validated", std::vector<std::string>{"policy", "critical"});
  // Optional and nested fields are filled so that a field lost between the store, the heap and the
  // timeline would show.
  start.RoleExposure = std::map<std::string, bool>{{"architect", true}, {"cfo", false}};
  start.EvidenceRefs = {"doc-1"};
  start.Statement = std::string(200, 'x');  // beyond any small-string buffer
  store.addDecision(start);
  auto timeline = walk(store, "S", 1, 1);
  ASSERT_TRUE(timeline.has_value());
  const DecisionRecordSummary& got = timeline->front();
  EXPECT_EQ(got.ID, start.ID);
  EXPECT_EQ(got.Timestamp, start.Timestamp);
  EXPECT_EQ(got.Statement, start.Statement);
  EXPECT_EQ(got.LifecycleState, start.LifecycleState);
  EXPECT_EQ(got.Tags, start.Tags);
  EXPECT_EQ(got.RoleExposure, start.RoleExposure);
  EXPECT_EQ(got.EvidenceRefs, start.EvidenceRefs);
  // The score comes from the walk, not from the stored summary.
  EXPECT_EQ(got.Score, 0.6);
}

}  // namespace
}  // namespace pellith
