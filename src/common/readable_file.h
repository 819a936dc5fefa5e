#pragma once

#include <string>

#include "common/error.h"

namespace pellith {

// Whether the file at `path` can be opened and read by this process and holds something: the error
// is the system's reason ("No such file or directory", "Permission denied", "Is a directory"), or
// "the file is empty". Reads one byte at most.
Status CheckReadableFile(const std::string& path);

}  // namespace pellith
