#include "http/loop_occupancy.h"

#include <algorithm>
#include <tuple>

namespace pellith::http {

LoopOccupancy::LoopOccupancy(std::size_t loops)
    : size_(std::max<std::size_t>(loops, 1)), slots_(std::make_unique<Slot[]>(size_)) {}

std::size_t LoopOccupancy::Place() {
  for (;;) {
    // A loop that is not busy first (loop 0 never is), then the fewest connections, then the lowest,
    // loop 0 last.
    auto rank = [](std::size_t loop, std::uint32_t word) {
      return std::tuple(word & kBusy, word / kOne, loop == 0, loop);
    };
    std::size_t best = 0;
    std::uint32_t bestWord = slots_[0].word.load(std::memory_order_relaxed);
    for (std::size_t loop = 1; loop < size_; ++loop) {
      const std::uint32_t word = slots_[loop].word.load(std::memory_order_relaxed);
      if (rank(loop, word) < rank(best, bestWord)) {
        best = loop;
        bestWord = word;
      }
    }
    // Taken only if nothing changed since it was read.
    if (slots_[best].word.compare_exchange_weak(bestWord, bestWord + kOne, std::memory_order_acq_rel)) return best;
  }
}

void LoopOccupancy::Leave(std::size_t loop) { slots_[loop].word.fetch_sub(kOne, std::memory_order_acq_rel); }

bool LoopOccupancy::TryRunAlone(std::size_t loop) {
  if (loop == 0) return false;
  std::atomic<std::uint32_t>& word = slots_[loop].word;
  // The common case under load, settled by a plain read: the loop holds other connections too.
  if (word.load(std::memory_order_relaxed) != kOne) return false;
  std::uint32_t alone = kOne;
  return word.compare_exchange_strong(alone, kOne | kBusy, std::memory_order_acq_rel);
}

void LoopOccupancy::DoneAlone(std::size_t loop) { slots_[loop].word.fetch_and(~kBusy, std::memory_order_acq_rel); }

std::uint32_t LoopOccupancy::Connections(std::size_t loop) const {
  return slots_[loop].word.load(std::memory_order_acquire) / kOne;
}

}  // namespace pellith::http
