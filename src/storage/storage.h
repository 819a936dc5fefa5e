#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/decision.h"

namespace pellith {

// Read-only access to the decision provenance graph. Implementations are safe to call from many
// threads at once.
class Storage {
 public:
  virtual ~Storage() = default;

  // Ids of the decisions that `id` directly derives from, in the order the store yields them.
  virtual Result<std::vector<std::string>> GetAncestors(std::string_view id) = 0;

  // The decision's summary, or nullopt when no such decision exists.
  virtual Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) = 0;
};

}  // namespace pellith
