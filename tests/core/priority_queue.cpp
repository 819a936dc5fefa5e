/*
 * Keeps a heap of small entries, each a priority and a slot number, over items that stay where
 * they were pushed. Every exchange of two entries goes through Reindex, so an item's index follows
 * its place.
 */
#include "core/priority_queue.h"

#include <utility>

namespace pellith::test {

void PriorityQueue::Reserve(std::size_t n) {
  heap_.reserve(n);
  items_.reserve(n);
}

void PriorityQueue::Reindex(std::size_t i, std::size_t j) {
  items_[heap_[i].slot].index = static_cast<std::int64_t>(i);
  items_[heap_[j].slot].index = static_cast<std::int64_t>(j);
}

void PriorityQueue::Swap(std::size_t i, std::size_t j) {
  std::swap(heap_[i], heap_[j]);
  Reindex(i, j);
}

void PriorityQueue::Push(ScoredItem x) {
  const std::size_t n = heap_.size();
  x.index = static_cast<std::int64_t>(n);
  heap_.push_back(HeapEntry{x.priority, static_cast<std::uint32_t>(items_.size())});
  items_.push_back(std::move(x));
  // The sift reports only exchanges, so the index had to be set beforehand for an item that stays
  // put.
  HeapSiftUp(heap_.data(), n, [this](std::size_t i, std::size_t j) { Reindex(i, j); });
}

ScoredItem PriorityQueue::Pop() {
  const std::size_t n = heap_.size() - 1;
  Swap(0, n);
  HeapSiftDown(heap_.data(), 0, n, [this](std::size_t i, std::size_t j) { Reindex(i, j); });
  const std::size_t slot = heap_.back().slot;
  heap_.pop_back();
  ScoredItem x = std::move(items_[slot]);
  // Slots are not reused; items_ grows with each push.
  items_[slot].index = -1;
  x.index = -1;
  return x;
}

}  // namespace pellith::test
