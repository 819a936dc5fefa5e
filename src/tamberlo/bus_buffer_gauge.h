#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tamberlo/bus_holder.h"

namespace pellith {

// The bytes the current bus connection holds unsent (BusConnection::BufferedBytes), sampled at a
// steady period on a thread of its own: asking the client waits for its connection lock, which no
// scrape on an I/O thread may do. The thread starts with the first Start() and ends with the gauge.
class BusBufferGauge {
 public:
  explicit BusBufferGauge(const BusHolder& bus, std::chrono::milliseconds period = std::chrono::seconds(1));
  // Stops and joins the thread, waiting for a sample under way.
  ~BusBufferGauge();
  BusBufferGauge(const BusBufferGauge&) = delete;
  BusBufferGauge& operator=(const BusBufferGauge&) = delete;

  // Starts sampling; later calls do nothing. Safe from any thread.
  void Start();
  // The latest sample: 0 before the first one and while there is no connection.
  std::uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void Run();

  const BusHolder& bus_;
  const std::chrono::milliseconds period_;
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // guarded by mu_ until it runs
};

}  // namespace pellith
