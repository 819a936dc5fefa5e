#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The text forms of stored times, as the store gives them out. Pure functions, kept apart from the
// SQLite calls so that the store only decides which rule applies.
namespace pellith {

// A stored time text (one trailing "Z" allowed) as RFC 3339 with up to nine fraction digits. An
// hour of one digit ("2024-05-01 7:30:00") and a comma before the fraction ("10:00:00,5") are read
// as they are meant, in every layout with an hour or a fraction. The
// text's own offset is kept; no offset, or a zero one, is written "Z". An offset is any two digits
// of hours and of minutes, unchecked, written back with minutes below 60 (+23:99 as +24:39). Text
// that fits no accepted layout becomes the zero time, "0001-01-01T00:00:00Z".
std::string TimeTextFromStoredText(std::string_view text);
// The same, written over `out`, so that a reused buffer allocates nothing.
void TimeTextFromStoredText(std::string_view text, std::string& out);

// A stored integer time: Unix seconds when within ±10^12 (inclusive), Unix milliseconds otherwise;
// written in UTC with "Z".
std::string TimeTextFromUnix(std::int64_t value);

}  // namespace pellith
