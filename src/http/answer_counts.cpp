/*
 * Walks the codes upwards, loading each counter separately, so a list taken during counting is no
 * single-moment snapshot.
 */
#include "http/answer_counts.h"

namespace pellith::http {

std::vector<std::pair<int, std::uint64_t>> AnswerCounts::Counted() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (int status = kLowest; status <= kHighest; ++status) {
    if (const std::uint64_t n = Of(status); n != 0) out.emplace_back(status, n);
  }
  return out;
}

}  // namespace pellith::http
