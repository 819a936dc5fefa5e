#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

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

}  // namespace pellith
