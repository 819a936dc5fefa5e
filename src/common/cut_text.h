#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellith {

// What stands for the rest of a text that was cut.
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS

// `text` when it takes at most `maxBytes`; otherwise its first `maxBytes` bytes, fewer where that
// would end inside a UTF-8 sequence, followed by kCutMark.
std::string CutText(std::string_view text, std::size_t maxBytes);

}  // namespace pellith
