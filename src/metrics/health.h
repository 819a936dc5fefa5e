#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "storage/storage.h"

namespace pellith::metrics {

// Runs the store's health read (Storage::Ping, and when it fails Storage::CheckTables, whose
// "missing table NAME" of kind kNotFound then becomes the outcome) on a thread of its own, so that whoever asks never
// waits on the store. Questions asked while a read runs are answered by the next read, so every answer
// comes from a read that began after the question.
class HealthChecker {
 public:
  using Callback = std::function<void(const Status&)>;

  // With a `period` (> 0) the store is also read that often when nobody asks, so that the outcome
  // of the latest read (LatestOutcome) stays fresh for the metrics.
  explicit HealthChecker(Storage& store, std::chrono::milliseconds period = std::chrono::milliseconds(0));
  // Waits for a running read to end; callbacks still waiting are dropped without being called.
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Queues a question; `done` is called on the checker's thread with the read's outcome.
  void Check(Callback done);

  // What the latest read found, without waiting: kUnknown before the first one has ended.
  enum class Outcome : std::uint8_t { kUnknown, kHealthy, kFailing };
  Outcome LatestOutcome() const { return latest_.load(std::memory_order_relaxed); }

 private:
  void Run();
  Status Read();

  Storage& store_;
  const std::chrono::milliseconds period_;
  std::atomic<Outcome> latest_{Outcome::kUnknown};
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Callback> waiting_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::thread thread_;             // last: starts once everything above exists
};

}  // namespace pellith::metrics
