#include "tamberlo/bus_buffer_gauge.h"

#include "common/thread_name.h"

namespace pellith {

BusBufferGauge::BusBufferGauge(const BusHolder& bus, std::chrono::milliseconds period) : bus_(bus), period_(period) {}

BusBufferGauge::~BusBufferGauge() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void BusBufferGauge::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    NameThisThread("pellith-bus-gauge");
    Run();
  });
}

void BusBufferGauge::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    {
      const BusHolder::Lease bus(bus_);
      bytes_.store(bus ? bus->BufferedBytes() : 0, std::memory_order_relaxed);
    }
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace pellith
