#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/decision.h"
#include "storage/storage.h"

namespace pellith {

// One scored decision on the ranking heap. `index` is the item's place in the heap, -1 once popped.
struct ScoredItem {
  DecisionRecordSummary summary;
  double priority = 0;
  std::int64_t index = -1;
};

// A binary max-heap on `priority`. The exact sift rules matter: they fix the order in which items of
// equal priority come out (A, B, C, D pushed with one priority pop as A, D, C, B).
//
// The items stay in the slot where they were pushed; the heap array orders small (priority, slot)
// entries, so sifting moves two words instead of whole summaries.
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
  struct Entry {
    double priority;
    std::size_t slot;  // into items_
  };

  void Up(std::size_t j);
  void Down(std::size_t i, std::size_t n);

  std::vector<Entry> heap_;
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
Result<std::optional<std::vector<DecisionRecordSummary>>> WalkBack(Storage& store, std::string_view startID,
                                                                   std::string_view query, std::string_view role,
                                                                   std::int64_t maxHops, std::int64_t topK,
                                                                   WalkStats* stats = nullptr);

}  // namespace pellith
