#pragma once

#include <string_view>

namespace pellith {

// Names the calling thread as ps, top -H, gdb and perf show it ("pellith-work-3"). Linux keeps the
// first 15 bytes of a name. The process's main thread keeps the program's name: tools find the
// process by it.
void NameThisThread(std::string_view name);

}  // namespace pellith
