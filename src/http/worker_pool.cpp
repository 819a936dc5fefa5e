#include "http/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace pellith::http {

namespace {

// At most this many workers spin at once; the rest sleep.
constexpr unsigned kMaxSpinning = 2;
// How long a worker out of jobs watches the queue before it sleeps.
constexpr std::chrono::microseconds kSpinTime(200);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void WorkerPool::submit(std::shared_ptr<Job> job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (count_ == ring_.size()) {
      std::vector<std::shared_ptr<Job>> grown(std::max<std::size_t>(64, ring_.size() * 2));
      for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_ = std::move(grown);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(job);
    ++count_;
    pending_.store(count_, std::memory_order_relaxed);
    wake = idle_ > 0 && spinning_ == 0;
  }
  if (wake) ready_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Only now, with no worker left, release what was never run.
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(ring_);
    head_ = 0;
    count_ = 0;
    pending_.store(0, std::memory_order_relaxed);
  }
}

void WorkerPool::spinForJob() const {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (pending_.load(std::memory_order_relaxed) != 0) return;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (count_ == 0 && !stopping_ && spinning_ < kMaxSpinning) {
      ++spinning_;
      lock.unlock();
      spinForJob();
      lock.lock();
      --spinning_;
    }
    // A submit that saw a spinner did not wake anyone; this check under the lock picks its job up.
    while (count_ == 0 && !stopping_) {
      ++idle_;
      ready_.wait(lock);
      --idle_;
    }
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    pending_.store(count_, std::memory_order_relaxed);
    // More work queued and nobody spinning: pass the wake-up on rather than leave it waiting.
    const bool wakeAnother = count_ > 0 && idle_ > 0 && spinning_ == 0;
    lock.unlock();
    if (wakeAnother) ready_.notify_one();
    job->runJob();
    job.reset();  // the owner may go away here, outside the lock
    lock.lock();
  }
}

}  // namespace pellith::http
