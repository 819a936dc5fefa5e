#pragma once

#include <cstdint>
#include <expected>

#include "common/error.h"

namespace pellith {

// The defaults leave the deepest walk of the benchmarks (about 2,800 decisions reached, an answer of
// some 40 KB) far inside, and keep what one bundle holds to some tens of MiB (docs/reliability.md).
inline constexpr std::uint64_t kDefaultMaxWalkDecisions = 100'000;
inline constexpr std::uint64_t kDefaultMaxAnswerBytes = std::uint64_t{16} << 20;
// The walk numbers its decisions in 30 bits.
inline constexpr std::uint64_t kMostWalkDecisions = (std::uint64_t{1} << 30) - 1;

// The most one bundle may take on.
struct BundleBudget {
  // Decisions its walk may reach: the start and every distinct ancestor the walk meets within the
  // hop limit (at most kMostWalkDecisions).
  std::uint64_t maxWalkDecisions = kDefaultMaxWalkDecisions;
  // Bytes its answer may take. The rows its walk holds for the timeline keep within them too.
  std::uint64_t maxAnswerBytes = kDefaultMaxAnswerBytes;
};

// The failures past either budget: of kind kOverBudget, their messages naming the setting that sets
// the budget, for the bundle's client.
std::unexpected<Error> WalkDecisionsOverBudget(std::uint64_t maxWalkDecisions);
std::unexpected<Error> AnswerBytesOverBudget(std::uint64_t maxAnswerBytes);

}  // namespace pellith
