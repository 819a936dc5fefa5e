#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Text forms of stored column values and the strict reading of the JSON columns. Pure functions,
// kept apart from the SQLite calls so that the store only decides which rule applies.
namespace pellith {

// Shortest text that reads back as `value`: plain when the decimal exponent lies in [-4, 5]
// (0.0001, 123456), otherwise mantissa and exponent with a sign and at least two digits (1e+06,
// 1.5e-05). Infinities are "+Inf" and "-Inf", NaN is "NaN".
std::string FloatText(double value);

// A stored time text (one trailing "Z" allowed) as RFC 3339 with up to nine fraction digits. The
// text's own offset is kept; no offset, or a zero one, is written "Z". An offset is any two digits
// of hours and of minutes, unchecked, written back with minutes below 60 (+23:99 as +24:39). Text
// that fits no accepted layout becomes the zero time, "0001-01-01T00:00:00Z".
std::string TimeTextFromStoredText(std::string_view text);
// The same, written over `out`, so that a reused buffer allocates nothing.
void TimeTextFromStoredText(std::string_view text, std::string& out);

// A stored integer time: Unix seconds when within ±10^12 (inclusive), Unix milliseconds otherwise;
// written in UTC with "Z".
std::string TimeTextFromUnix(std::int64_t value);

// The JSON columns are read by json::PullReader: a byte that is not UTF-8 inside a string reads as
// U+FFFD, and so does a lone surrogate escape.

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
