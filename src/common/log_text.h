#pragma once

#include <string>
#include <string_view>

namespace pellith {

// `text` made safe to put into one log line: control characters (line breaks above all, which
// would let outside text forge lines) and DEL are written as \xNN; everything else is kept.
std::string LogSafe(std::string_view text);

}  // namespace pellith
