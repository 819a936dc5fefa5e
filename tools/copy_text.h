#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text as PostgreSQL's COPY FROM STDIN reads it in its text format: one row per line, fields
// separated by tabs, \N for NULL.
namespace pellith::tools {

// Appends `text` with each byte that does not begin a well-formed UTF-8 sequence written as U+FFFD,
// one per byte, as the service's JSON writer does; returns how many bytes were so replaced.
std::size_t AppendWellFormedUtf8(std::string& out, std::string_view text);

// Appends `text` as one field: backslash, tab, newline and carriage return escaped, and the bytes
// that are not UTF-8 replaced as AppendWellFormedUtf8 does (a text column holds UTF-8 only); returns
// how many bytes were replaced. `text` holds no NUL byte, which no text column can hold.
std::size_t AppendCopyField(std::string& out, std::string_view text);

// Appends a NULL field.
inline void AppendCopyNull(std::string& out) { out.append("\\N"); }

}  // namespace pellith::tools
