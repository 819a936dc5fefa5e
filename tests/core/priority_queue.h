#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ranking_heap.h"
#include "models/decision.h"

namespace pellith::test {

// One scored decision on the ranking heap. `index` is the item's place in the heap, -1 once popped.
struct ScoredItem {
  DecisionRecordSummary summary;
  double priority = 0;
  std::int64_t index = -1;
};

// A binary max-heap of whole scored summaries on the ranking heap's sift rules, the reference the
// walk's own heap (priorities and slots only) is checked against. The items stay in the slot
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

}  // namespace pellith::test
