// The worker pool on its own: every job runs, jobs run in parallel, the worker that went idle last
// takes the next job, and stopping releases what was never run.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http/worker_pool.h"

namespace pellith::http {
namespace {

// Counts the jobs that ran; the test waits (with a safety bound) until the expected number did.
class Tally {
 public:
  void Add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class CountingJob final : public WorkerPool::Job {
 public:
  explicit CountingJob(Tally& tally) : tally_(tally) {}
  void RunJob() noexcept override { tally_.Add(); }

 private:
  Tally& tally_;
};

TEST(WorkerPoolConcurrency, RunsEveryJobFromManySubmitters) {
  // Bursts separated by pauses, so workers keep going to sleep and must be woken again: a lost
  // wake-up leaves jobs queued and the tally short.
  Tally tally;  // outlives the pool, whose workers touch it
  WorkerPool pool;
  pool.Start(4);
  constexpr int kThreads = 4;
  constexpr int kBursts = 50;
  constexpr int kPerBurst = 20;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&] {
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kPerBurst; ++i) pool.Submit(std::make_shared<CountingJob>(tally));
        std::this_thread::sleep_for(std::chrono::microseconds(b % 5 * 150));
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_TRUE(tally.WaitFor(kThreads * kBursts * kPerBurst));
  EXPECT_EQ(tally.Count(), kThreads * kBursts * kPerBurst);
}

class BarrierJob final : public WorkerPool::Job {
 public:
  BarrierJob(std::barrier<>& barrier, Tally& tally) : barrier_(barrier), tally_(tally) {}
  void RunJob() noexcept override {
    barrier_.arrive_and_wait();
    tally_.Add();
  }

 private:
  std::barrier<>& barrier_;
  Tally& tally_;
};

TEST(WorkerPoolConcurrency, JobsRunInParallel) {
  // Three jobs that each wait for the other two: they only finish if three workers run at once.
  std::barrier<> barrier(3);
  Tally tally;
  WorkerPool pool;
  pool.Start(3);
  for (int i = 0; i < 3; ++i) pool.Submit(std::make_shared<BarrierJob>(barrier, tally));
  EXPECT_TRUE(tally.WaitFor(3));
}

class GateJob final : public WorkerPool::Job {
 public:
  GateJob(std::atomic<bool>& entered, std::atomic<bool>& release) : entered_(entered), release_(release) {}
  void RunJob() noexcept override {
    entered_ = true;
    for (int i = 0; i < 30000 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<bool>& entered_;
  std::atomic<bool>& release_;
};

TEST(WorkerPoolConcurrency, StopWaitsForTheRunningJobAndReleasesQueuedOnes) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  Tally tally;
  WorkerPool pool;
  pool.Start(1);
  pool.Submit(std::make_shared<GateJob>(entered, release));
  for (int i = 0; i < 30000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);

  auto queued = std::make_shared<CountingJob>(tally);
  std::weak_ptr<CountingJob> watch = queued;
  pool.Submit(std::move(queued));
  ASSERT_FALSE(watch.expired());  // the pool holds it

  std::thread stopper([&] { pool.Stop(); });
  release = true;
  stopper.join();
  // Whether Stop() came in time to drop it or not, the pool no longer holds it.
  EXPECT_TRUE(watch.expired());

  // Submitting after stop is a no-op that still releases the job.
  auto late = std::make_shared<CountingJob>(tally);
  std::weak_ptr<CountingJob> lateWatch = late;
  pool.Submit(std::move(late));
  EXPECT_TRUE(lateWatch.expired());
}

// Records the thread it ran on.
class ThreadJob final : public WorkerPool::Job {
 public:
  ThreadJob(std::mutex& mutex, std::vector<std::thread::id>& ran, Tally& tally)
      : mutex_(mutex), ran_(ran), tally_(tally) {}
  void RunJob() noexcept override {
    {
      std::lock_guard lock(mutex_);
      ran_.push_back(std::this_thread::get_id());
    }
    tally_.Add();
  }

 private:
  std::mutex& mutex_;
  std::vector<std::thread::id>& ran_;
  Tally& tally_;
};

bool WaitUntilIdle(const WorkerPool& pool, std::size_t workers) {
  for (int i = 0; i < 30000; ++i) {
    if (pool.IdleWorkers() == workers) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(WorkerPoolConcurrency, TheWorkerIdleLastTakesTheNextJob) {
  // One job at a time, each submitted once every worker sleeps again: a pool that woke the longest
  // idle worker would run them on all four threads in turn.
  std::mutex mutex;
  std::vector<std::thread::id> ran;
  Tally tally;
  WorkerPool pool;
  constexpr std::size_t kWorkers = 4;
  pool.Start(kWorkers);
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(WaitUntilIdle(pool, kWorkers)) << i;
    pool.Submit(std::make_shared<ThreadJob>(mutex, ran, tally));
    ASSERT_TRUE(tally.WaitFor(i + 1)) << i;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kJobs));
  // The first job may go to any worker; every later one to that same worker.
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 1u);
}

TEST(WorkerPoolConcurrency, ABusyWorkerLeavesTheNextJobToAnIdleOne) {
  // The worker idle last is held by a job: the next one must go to the other worker at once rather
  // than wait for it.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<std::thread::id> ran;
  Tally tally;
  WorkerPool pool;
  pool.Start(2);
  ASSERT_TRUE(WaitUntilIdle(pool, 2));
  pool.Submit(std::make_shared<GateJob>(entered, release));
  for (int i = 0; i < 30000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  pool.Submit(std::make_shared<ThreadJob>(mutex, ran, tally));
  EXPECT_TRUE(tally.WaitFor(1));  // while the gate is still closed
  release = true;
}

}  // namespace
}  // namespace pellith::http
