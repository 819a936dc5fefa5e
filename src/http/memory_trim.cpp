/*
 * Fixes glibc's malloc thresholds and trims the heaps from a single background thread. Callers
 * only add to a byte count under a mutex and wake the thread once 2 MiB have gathered; it waits,
 * clears the count and trims with the mutex released, so that no caller waits for a trim.
 */
#include "http/memory_trim.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/thread_name.h"

namespace pellith::http {

namespace {

using Clock = std::chrono::steady_clock;

// Freed by large requests since the last trim before another trim is worth it.
constexpr std::size_t kTrimAfterBytes = std::size_t{2} << 20;
// Lets the other connections of a burst free theirs first.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kMinInterval = std::chrono::seconds(1);

class Trimmer {
 public:
  Trimmer()
      : thread_([this] {
          NameThisThread("pellith-trim");
          Run();
        }) {}
  ~Trimmer() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, or the thread could test its condition just before and then sleep
      // through the wake-up.
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  void Note(std::size_t bytes) {
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      freed_ += bytes;
      due = freed_ >= kTrimAfterBytes;
    }
    if (due) wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || freed_ >= kTrimAfterBytes; });
      if (stop_) return;
      // The later of two times: 100 ms from now and 1 s after the last trim ended. If that was 300
      // ms ago, the wait is 700 ms.
      const Clock::time_point at = std::max(Clock::now() + kSettle, lastTrim_ + kMinInterval);
      // Only stop_ ends this wait early. Bytes freed meanwhile add to freed_, which is cleared
      // after the wait because the coming trim covers them.
      if (wake_.wait_until(lock, at, [this] { return stop_; })) return;
      freed_ = 0;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      lastTrim_ = Clock::now();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t freed_ = 0;
  Clock::time_point lastTrim_{};
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

void KeepLargeBlocksOutOfTheHeap() {
  static const bool kConfigured = [] {
    constexpr int kLargeBlock = 256 << 10;
    // Setting a threshold by hand also turns off glibc's own adjusting of it.
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kLargeBlock);
    return true;
  }();
  (void)kConfigured;
}

void NoteLargeRelease(std::size_t bytes) {
  // The thread starts with the first call and is joined when the process's static objects are
  // destroyed.
  static Trimmer trimmer;
  trimmer.Note(bytes);
}

}  // namespace pellith::http
