#include "http/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/coarse_clock.h"
#include "common/thread_name.h"

namespace pellith::http {

namespace {

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  // Returns at once when the word no longer holds `expected`; spurious returns are possible.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace

void WorkerPool::Wakeup::Post() {
  // Only a thread that has gone to sleep needs the kernel to wake it.
  if (state_.exchange(kPosted, std::memory_order_release) == kSleeping) FutexWakeOne(state_);
}

void WorkerPool::Wakeup::Wait() {
  std::uint32_t expected = kIdle;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
    while (state_.load(std::memory_order_acquire) == kSleeping) FutexWait(state_, kSleeping);
  }
  state_.store(kIdle, std::memory_order_relaxed);
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start(unsigned threads) {
  threads = std::max(1u, threads);
  {
    std::lock_guard lock(mutex_);
    idle_.reserve(threads);
  }
  workers_.reserve(threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
    threads_.emplace_back([this, &worker, i] {
      NameThisThread("pellith-work-" + std::to_string(i));
      Work(worker);
    });
  }
}

void WorkerPool::Submit(std::shared_ptr<Job> job) {
  Worker* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!idle_.empty()) {
      // Only the ring's emptiness lets a worker go idle, so jobs never wait in it while one sleeps.
      woken = idle_.back();
      idle_.pop_back();
      woken->job = std::move(job);
    } else {
      if (count_ == ring_.size()) {
        std::vector<Queued> grown(std::max<std::size_t>(64, ring_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_ = std::move(grown);
        head_ = 0;
      }
      // Only a queued job is timed: one handed to an idle worker is taken up at once.
      ring_[(head_ + count_) % ring_.size()] = Queued{std::move(job), CoarseNowNs()};
      ++count_;
    }
  }
  if (woken != nullptr) woken->wake.Post();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (const auto& worker : workers_) worker->wake.Post();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Only now, with no worker left, release what was never run.
  std::vector<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(ring_);
    head_ = 0;
    count_ = 0;
    idle_.clear();
    for (const auto& worker : workers_) dropped.push_back(Queued{std::move(worker->job), 0});
  }
}

std::size_t WorkerPool::IdleWorkers() const {
  std::lock_guard lock(mutex_);
  return stopping_ ? 0 : idle_.size();
}

WorkerPool::Activity WorkerPool::Look() const {
  std::lock_guard lock(mutex_);
  return Activity{.finished = finished_, .waiting = count_};
}

std::chrono::nanoseconds WorkerPool::LongestWait() const {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::max<std::int64_t>(0, CoarseNowNs() - ring_[head_].since));
}

void WorkerPool::Work(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Job> job;
    if (stopping_) return;
    if (count_ > 0) {
      job = std::move(ring_[head_].job);
      head_ = (head_ + 1) % ring_.size();
      --count_;
    } else {
      idle_.push_back(&self);
      // Woken by Submit, which has handed over a job, or by Stop().
      do {
        lock.unlock();
        self.wake.Wait();
        lock.lock();
      } while (self.job == nullptr && !stopping_);
      // A job handed over just before the stop stays with the worker; Stop() releases it.
      if (stopping_) return;
      job = std::move(self.job);
    }
    lock.unlock();
    job->RunJob();
    job.reset();  // the owner may go away here, outside the lock
    lock.lock();
    ++finished_;  // under the lock the worker takes anyway for its next job
  }
}

}  // namespace pellith::http
