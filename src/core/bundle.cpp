#include "core/bundle.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace pellith {

void PriorityQueue::Reserve(std::size_t n) {
  heap_.reserve(n);
  items_.reserve(n);
}

void PriorityQueue::Swap(std::size_t i, std::size_t j) {
  std::swap(heap_[i], heap_[j]);
  items_[heap_[i].slot].index = static_cast<std::int64_t>(i);
  items_[heap_[j].slot].index = static_cast<std::int64_t>(j);
}

void PriorityQueue::Up(std::size_t j) {
  while (j > 0) {
    const std::size_t i = (j - 1) / 2;
    if (!Less(j, i)) break;
    Swap(i, j);
    j = i;
  }
}

void PriorityQueue::Down(std::size_t i, std::size_t n) {
  for (;;) {
    const std::size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    std::size_t j = j1;
    if (j1 + 1 < n && Less(j1 + 1, j1)) j = j1 + 1;
    if (!Less(j, i)) break;
    Swap(i, j);
    i = j;
  }
}

void PriorityQueue::Push(ScoredItem x) {
  const std::size_t n = heap_.size();
  x.index = static_cast<std::int64_t>(n);
  heap_.push_back(Entry{x.priority, items_.size()});
  items_.push_back(std::move(x));
  Up(n);
}

ScoredItem PriorityQueue::Pop() {
  const std::size_t n = heap_.size() - 1;
  Swap(0, n);
  Down(0, n);
  const std::size_t slot = heap_.back().slot;
  heap_.pop_back();
  ScoredItem x = std::move(items_[slot]);
  items_[slot].index = -1;
  x.index = -1;
  return x;
}

double WalkScore(std::int64_t maxHops, std::int64_t depth) {
  // With no hops to spread the score over, the start keeps the full distance share, as it does
  // under every other limit (the plain formula would divide 0 by 0).
  if (maxHops == 0) return 1.0 * 0.3 + 0.3;
  // The difference is taken as an exact integer; a wider type keeps it from overflowing for any
  // pair of inputs while converting to the same double as the 64-bit difference wherever that fits.
  __extension__ using Wide = __int128;
  const Wide remaining = static_cast<Wide>(maxHops) - static_cast<Wide>(depth);
  const double distScore = static_cast<double>(remaining) / static_cast<double>(maxHops) * 0.3;
  return distScore + 0.3;
}

Result<std::optional<std::vector<DecisionRecordSummary>>> WalkBack(Storage& store, std::string_view startID,
                                                                   std::string_view /*query*/,
                                                                   std::string_view /*role*/, std::int64_t maxHops,
                                                                   std::int64_t topK, WalkStats* stats) {
  struct QueueEntry {
    const std::string* id;  // points into visited; set elements never move
    std::int64_t depth;
  };

  std::unordered_set<std::string> visited;
  visited.reserve(64);
  std::vector<QueueEntry> queue;
  queue.reserve(64);
  PriorityQueue heap;
  WalkStats counted;

  queue.push_back(QueueEntry{&*visited.emplace(startID).first, 0});
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const QueueEntry entry = queue[head];
    if (entry.depth > maxHops) continue;

    auto metadata = store.GetDecisionMetadata(*entry.id);
    if (!metadata) {
      ++counted.skippedRows;
      continue;
    }
    if (!metadata->has_value()) continue;
    ++counted.reached;

    const double totalScore = WalkScore(maxHops, entry.depth);
    DecisionRecordSummary& summary = **metadata;
    summary.Score = totalScore;
    heap.Push(ScoredItem{std::move(summary), totalScore, -1});

    auto ancestors = store.GetAncestors(*entry.id);
    if (!ancestors) {
      ++counted.skippedAncestors;
      continue;
    }
    // Ancestors of a decision at the limit are recorded as visited but not queued: they could only be
    // dropped at the head of the queue, and not queuing them keeps depth + 1 from overflowing.
    const bool queueAncestors = entry.depth < maxHops;
    for (std::string& ancestor : *ancestors) {
      auto [it, inserted] = visited.insert(std::move(ancestor));
      if (inserted && queueAncestors) queue.push_back(QueueEntry{&*it, entry.depth + 1});
    }
  }

  if (stats != nullptr) *stats = counted;
  if (topK <= 0 || heap.Len() == 0) return std::nullopt;
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(topK), heap.Len()));
  std::vector<DecisionRecordSummary> timeline;
  timeline.reserve(take);
  while (timeline.size() < take) timeline.push_back(std::move(heap.Pop().summary));
  return timeline;
}

}  // namespace pellith
