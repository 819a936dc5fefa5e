#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pellith::http {

// The answers one listener wrote, by status code: every answer once, whoever made it (a handler, the
// router's redirect or 404, the parser's refusal). Counting is one relaxed add, never a lock.
class AnswerCounts {
 public:
  // Status codes from 100 to 999; anything else is counted as 500.
  void Count(int status) {
    if (status < kLowest || status > kHighest) status = 500;
    counts_[static_cast<std::size_t>(status - kLowest)].fetch_add(1, std::memory_order_relaxed);
  }

  std::uint64_t Of(int status) const {
    if (status < kLowest || status > kHighest) return 0;
    return counts_[static_cast<std::size_t>(status - kLowest)].load(std::memory_order_relaxed);
  }

  // The codes counted at least once, ascending, with their counts.
  std::vector<std::pair<int, std::uint64_t>> Counted() const;

 private:
  static constexpr int kLowest = 100;
  static constexpr int kHighest = 999;
  std::array<std::atomic<std::uint64_t>, kHighest - kLowest + 1> counts_{};
};

}  // namespace pellith::http
