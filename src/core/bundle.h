#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "models/decision.h"
#include "storage/storage.h"

namespace pellith {

// One place of a ranking heap: the item's priority and the slot where the item itself is kept, so
// that sifting moves two words instead of whole summaries.
struct HeapEntry {
  double priority = 0;
  std::uint32_t slot = 0;
};

// The sift rules of the ranking heap, a binary max-heap on `priority` over a[0..n-1]. They are fixed
// exactly because they decide the order in which items of equal priority come out (A, B, C, D pushed
// with one priority pop as A, D, C, B). `onSwap(i, j)` is called after places i and j are exchanged.
// Place i is "less" than place j when its priority is strictly higher.
template <class OnSwap>
void HeapSiftUp(HeapEntry* a, std::size_t j, OnSwap&& onSwap) {
  while (j > 0) {
    const std::size_t i = (j - 1) / 2;
    if (!(a[j].priority > a[i].priority)) break;
    std::swap(a[i], a[j]);
    onSwap(i, j);
    j = i;
  }
}

template <class OnSwap>
void HeapSiftDown(HeapEntry* a, std::size_t i, std::size_t n, OnSwap&& onSwap) {
  for (;;) {
    const std::size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    std::size_t j = j1;
    if (j1 + 1 < n && a[j1 + 1].priority > a[j1].priority) j = j1 + 1;
    if (!(a[j].priority > a[i].priority)) break;
    std::swap(a[i], a[j]);
    onSwap(i, j);
    i = j;
  }
}

// One scored decision on the ranking heap. `index` is the item's place in the heap, -1 once popped.
struct ScoredItem {
  DecisionRecordSummary summary;
  double priority = 0;
  std::int64_t index = -1;
};

// A binary max-heap of whole scored summaries on the sift rules above. The items stay in the slot
// where they were pushed; the heap orders their entries.
class PriorityQueue {
 public:
  void Reserve(std::size_t n);

  std::size_t Len() const { return heap_.size(); }

  // True when place i has a strictly higher priority than place j.
  bool Less(std::size_t i, std::size_t j) const { return heap_[i].priority > heap_[j].priority; }

  // Exchanges places i and j and rewrites both items' index.
  void Swap(std::size_t i, std::size_t j);

  void Push(ScoredItem x);

  // Removes and returns the best item, with index -1. The heap must not be empty.
  ScoredItem Pop();

 private:
  void Reindex(std::size_t i, std::size_t j);

  std::vector<HeapEntry> heap_;
  std::vector<ScoredItem> items_;  // popped slots are left moved-from
};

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
// reached by its distance and returns the best topK, best first. Never fails: a store error for one
// decision drops that decision (metadata) or its ancestors (ancestor list) from the walk. The list is
// nullopt when no decision is returned. query and role take no part in the walk. When `stats` is
// given, it receives the walk's counts.
//
// The store is read through ReadDecisionForWalk and ReadAncestorsForWalk. Every decision reached is
// read and checked, but only those that can still make the timeline are kept, and only those that
// make it are built into summaries. The walk's own state lives in buffers its thread keeps between
// walks (any grown past a bound by a large walk is released at its end).
Result<std::optional<std::vector<DecisionRecordSummary>>> WalkBack(Storage& store, std::string_view startID,
                                                                   std::string_view query, std::string_view role,
                                                                   std::int64_t maxHops, std::int64_t topK,
                                                                   WalkStats* stats = nullptr);

}  // namespace pellith
