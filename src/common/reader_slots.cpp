#include "common/reader_slots.h"

#include <chrono>
#include <thread>

namespace pellith {

std::size_t ReaderSlots::SlotOfThisThread() {
  // Handed out in turn as threads first read, so a pool's threads spread over the slots.
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

// Sequentially consistent on entry: the reader's count must be visible before its load of the
// shared pointer, as the owner's store of that pointer is before its look at the counts.
ReaderSlots::Entry::Entry(const ReaderSlots& slots) : word_(slots.slots_[SlotOfThisThread()].word) {
  word_.fetch_add(1, std::memory_order_seq_cst);
}

ReaderSlots::Entry::~Entry() {
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = (word & kCountMask) == 1 ? word - 1 + kEmptied : word - 1;
    if (word_.compare_exchange_weak(word, next, std::memory_order_release, std::memory_order_relaxed)) return;
  }
}

void ReaderSlots::WaitForEarlierReaders() const {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const Slot& slot : slots_) {
    const std::uint64_t first = slot.word.load(std::memory_order_seq_cst);
    if ((first & kCountMask) == 0) continue;
    // Readers stay a few microseconds, unless a write to a stalled peer holds them (bounded by its
    // deadline): yield first, then sleep in short steps.
    for (int round = 0;; ++round) {
      const std::uint64_t now = slot.word.load(std::memory_order_acquire);
      if ((now & kCountMask) == 0 || (now & ~kCountMask) != (first & ~kCountMask)) break;
      if (round < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
}

}  // namespace pellith
