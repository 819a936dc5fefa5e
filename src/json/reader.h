#pragma once

#include <string_view>

#include "common/error.h"
#include "models/decision.h"

namespace pellith::json {

// Decodes a bundle request body. Only the first JSON value is read; keys match field names
// exactly or under Unicode simple case folding; the last non-null occurrence of a key wins; null
// leaves a field alone; members under other keys are passed over whatever their value. Strings
// are read as PullReader reads them (U+FFFD for ill-formed bytes and lone surrogate escapes), and
// that text is what is matched and kept. Wrong JSON types, numbers that do not fit an integer
// field, nesting deeper than PullReader::kMaxDepth, empty or malformed bodies are errors with a
// short description that shows no raw control or ill-formed byte.
Result<DecisionBundleRequest> DecodeBundleRequest(std::string_view body);

}  // namespace pellith::json
