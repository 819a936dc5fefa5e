#pragma once

#include <chrono>
#include <optional>

namespace pellith {

// Asks the kernel to run the calling thread in time slices of about `slice` (Linux 6.12 and later
// honour it, within 0.1 to 100 ms). When every core is busy, a thread with short slices that wakes
// up gets a core before the running threads with the default slice of about 3 ms have used theirs
// up; its share of the CPU stays what it was. Older kernels accept the request and ignore it. The
// thread keeps its policy and nice value. Returns false when the kernel refused it.
bool RequestTimeSlice(std::chrono::microseconds slice);

// The slice the kernel holds for the calling thread: zero when it keeps none of its own (the
// default, or a kernel before 6.12); nullopt when it cannot be read.
std::optional<std::chrono::nanoseconds> TimeSliceOfThisThread();

}  // namespace pellith
