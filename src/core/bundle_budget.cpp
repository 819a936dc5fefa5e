/*
 * Builds the errors for a bundle past its limits: the text names the limit and its setting, while
 * the shared kind kOverBudget lets callers recognise them without reading the text.
 */
#include "core/bundle_budget.h"

#include <fmt/format.h>

namespace pellith {

std::unexpected<Error> WalkDecisionsOverBudget(std::uint64_t maxWalkDecisions) {
  return Fail(fmt::format("Bundle over budget: the walk reaches more than {} decisions (PELLITH_MAX_WALK_DECISIONS)",
                          maxWalkDecisions),
              ErrorKind::kOverBudget);
}

std::unexpected<Error> AnswerBytesOverBudget(std::uint64_t maxAnswerBytes) {
  return Fail(
      fmt::format("Bundle over budget: the answer takes more than {} bytes (PELLITH_MAX_ANSWER_BYTES)", maxAnswerBytes),
      ErrorKind::kOverBudget);
}

}  // namespace pellith
