#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/request_budget.h"
#include "core/bundle_budget.h"
#include "models/decision.h"
#include "storage/storage.h"

namespace pellith {

// The score of a decision `depth` hops from the start under the hop limit `maxHops`, for
// 0 <= depth <= maxHops: from 0.6 at the start down to 0.3 at the limit. A limit of 0 scores the
// start 0.6 like every other limit does. Always finite.
double WalkScore(std::int64_t maxHops, std::int64_t depth);

// What one walk met, for the service's figures.
struct WalkStats {
  std::uint64_t reached = 0;           // decisions read and scored (taken into the timeline or not)
  std::uint64_t skippedRows = 0;       // decisions dropped because reading their row failed
  std::uint64_t skippedAncestors = 0;  // decisions whose ancestor list could not be read
};

// Walks the provenance graph back from startID breadth-first up to maxHops hops, scores each decision
// reached by its distance and returns the best topK, best first. A store error for one decision drops
// that decision (metadata) or its ancestors (ancestor list) from the walk. The list is nullopt when no
// decision is returned. query and role take no part in the walk. When `stats` is given, it receives
// the walk's counts.
//
// The store is read one breadth-first level at a time (Storage::ReadLevelForWalk). Every decision
// reached is read and checked, but only those that can still make the timeline are kept, and only
// those that make it are built into summaries. The walk's own state lives in buffers its thread
// keeps between walks (any grown past a bound by a large walk is released at its end).
//
// With a `budget`, the walk checks it before each level and before each decision a store reads on
// its own, and stops there when the client has gone (an error of kind kGone, "client gone") or the
// time is up (kDeadline, "bundle deadline exceeded"); `stats` then counts what it read so far.
//
// The walk keeps to `bundleBudget`: once it would reach more than maxWalkDecisions decisions it stops
// after the level it is reading, and a timeline whose decisions take more than maxAnswerBytes in any
// answer (the texts it writes as they are, and the least each entry adds) is not built; both fail
// with the budget's error (kind kOverBudget). The rows held for the timeline while walking keep
// within maxAnswerBytes: a decision that could make the timeline when they are full is read again at
// the end, if it does make it, in the store's same read.
Result<std::optional<std::vector<DecisionRecordSummary>>> WalkBack(Storage& store, std::string_view startID,
                                                                   std::string_view query, std::string_view role,
                                                                   std::int64_t maxHops, std::int64_t topK,
                                                                   WalkStats* stats = nullptr,
                                                                   RequestBudget* budget = nullptr,
                                                                   const BundleBudget& bundleBudget = {});

// The same without a request budget, keeping to `bundleBudget`.
inline Result<std::optional<std::vector<DecisionRecordSummary>>> WalkBack(Storage& store, std::string_view startID,
                                                                          std::string_view query, std::string_view role,
                                                                          std::int64_t maxHops, std::int64_t topK,
                                                                          WalkStats* stats,
                                                                          const BundleBudget& bundleBudget) {
  return WalkBack(store, startID, query, role, maxHops, topK, stats, nullptr, bundleBudget);
}

// The error a piece of work stopped for `reason` ends with: "client gone" (kGone) or "bundle
// deadline exceeded" (kDeadline).
Error StoppedError(StopReason reason);

}  // namespace pellith
