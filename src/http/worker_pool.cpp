#include "http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace pellith::http {

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Submit(std::shared_ptr<Job> job) {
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
    wake = idle_ > 0;
  }
  if (wake) ready_.notify_one();
}

void WorkerPool::Stop() {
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
  }
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (count_ == 0 && !stopping_) {
      ++idle_;
      ready_.wait(lock);
      --idle_;
    }
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    // More work queued: pass the wake-up on rather than leave it waiting.
    const bool wakeAnother = count_ > 0 && idle_ > 0;
    lock.unlock();
    if (wakeAnother) ready_.notify_one();
    job->RunJob();
    job.reset();  // the owner may go away here, outside the lock
    lock.lock();
  }
}

}  // namespace pellith::http
