#pragma once

#include <string_view>

#include "common/error.h"
#include "models/decision.h"

namespace pellith::json {

// Decodes a bundle request body. Only the first JSON value is read; keys match field names
// exactly or under Unicode simple case folding; the last non-null occurrence of a key wins; null
// leaves a field alone. Wrong JSON types, empty or malformed bodies are errors with a short
// human-readable description.
Result<DecisionBundleRequest> DecodeBundleRequest(std::string_view body);

}  // namespace pellith::json
