#include "metrics/build_info.h"

// Both are set by CMake for this file alone, so a new revision rebuilds nothing else.
#ifndef PELLITH_VERSION
#define PELLITH_VERSION "0.0.0"
#endif
#ifndef PELLITH_GIT_REVISION
#define PELLITH_GIT_REVISION ""
#endif

namespace pellith::metrics {

std::string_view Version() { return PELLITH_VERSION; }
std::string_view Revision() { return PELLITH_GIT_REVISION; }

}  // namespace pellith::metrics
