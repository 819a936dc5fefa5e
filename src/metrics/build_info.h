#pragma once

#include <string_view>

namespace pellith::metrics {

// The project's version, and the source revision the build was configured from (empty when the build
// did not know it, e.g. outside a git checkout).
std::string_view Version();
std::string_view Revision();

}  // namespace pellith::metrics
