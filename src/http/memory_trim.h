#pragma once

#include <cstddef>

namespace pellith::http {

// How the HTTP layer hands memory that large requests used back to the system. glibc keeps freed
// heap memory for reuse, and after the first large buffer is freed it raises its thresholds so
// that later large buffers also come from the heap of the thread that asks; a burst of large
// requests then leaves every thread's heap at its peak (measured: 48 clients sending 1 MiB bodies
// left 58 MiB more, three such bursts 99 MiB).

// Fixes glibc's thresholds for the process (once; later calls do nothing): blocks of 256 KiB and
// more are mapped on their own and unmapped when freed, and a heap trims its free top beyond
// 256 KiB. The common request allocates nothing that large, so only large requests pay for the
// mapping. Called by the server before it starts its threads.
void KeepLargeBlocksOutOfTheHeap();

// Records that a connection has just freed `bytes` of buffers a large request made it grow. Once a
// few MiB have been freed so, a thread of its own hands the free pages inside the heaps back too
// (malloc_trim). The trim walks every heap under its lock and was measured at 0.2-0.4 ms with
// little to give back, 12 ms for 50 MiB and 39 ms for 200 MiB, and up to 30 ms on a heap of many
// small live blocks; so it never runs on an I/O thread, waits for a burst to settle and runs at
// most once a second.
void NoteLargeRelease(std::size_t bytes);

}  // namespace pellith::http
