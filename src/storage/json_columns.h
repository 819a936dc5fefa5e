#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The strict reading of the JSON columns, tags and role_exposure. Pure functions, kept apart from
// the SQLite calls.
//
// The JSON columns are read by json::PullReader: a byte that is not UTF-8 inside a string reads as
// U+FFFD, and so does a lone surrogate escape.
namespace pellith {

// The tags column: a JSON array of strings, or the JSON null (nullopt). A null element is an empty
// tag in its place. Anything else, trailing content included, is an error.
Result<std::optional<std::vector<std::string>>> ParseTags(std::string_view text);
// Whether ParseTags accepts the text (its error when not), without building the list.
Status CheckTags(std::string_view text);

// The role_exposure column: a JSON object of booleans, or the JSON null (nullopt). A null value
// is false; a repeated key keeps its last value. Anything else is an error.
Result<std::optional<std::map<std::string, bool>>> ParseRoleExposure(std::string_view text);
// Whether ParseRoleExposure accepts the text (its error when not), without building the map.
Status CheckRoleExposure(std::string_view text);

}  // namespace pellith
