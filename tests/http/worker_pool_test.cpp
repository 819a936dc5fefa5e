// The worker pool on its own: every job runs, jobs run in parallel, the worker that went idle last
// takes the next job, and stopping releases what was never run; each worker runs the thread start
// before Start returns, and a failed one fails the start; heavy jobs take turns on half the seats
// and leave theirs to quick jobs, while jobs that mostly wait are never heavy.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/coarse_clock.h"
#include "common/request_budget.h"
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

TEST(WorkerPoolConcurrency, EachWorkerRunsTheThreadStartBeforeStartReturns) {
  std::mutex mutex;
  std::set<std::thread::id> started;
  WorkerPool pool;
  ASSERT_TRUE(pool.Start(3, [&]() -> Status {
    std::lock_guard lock(mutex);
    started.insert(std::this_thread::get_id());
    return Ok();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(started.size(), 3u);
}

TEST(WorkerPoolConcurrency, AThreadStartThatFailsFailsTheStart) {
  std::atomic<int> calls{0};
  WorkerPool pool;
  auto started = pool.Start(3, [&]() -> Status {
    if (calls.fetch_add(1) == 1) return Fail("no descriptor for the store");
    return Ok();
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "no descriptor for the store");
  EXPECT_EQ(calls.load(), 3);
  // The pool has stopped: a job is released without running.
  Tally tally;
  auto job = std::make_shared<CountingJob>(tally);
  std::weak_ptr<CountingJob> watch = job;
  pool.Submit(std::move(job));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(tally.Count(), 0);
}

// Spins the CPU for `work` of its own spinning, checking its budget between short steps, as a walk
// does between its reads. Once the test has seen every job turn heavy (`settled`), it counts itself
// in `spinning` during each step, and notes the most it saw at once: a heavy job steps only while it
// has a turn. (A time since the start would not do: on a loaded machine a job may take far longer
// than that to use enough of a core to turn heavy.)
class SpinningJob final : public WorkerPool::Job {
 public:
  struct Shared {
    WorkerPool* pool = nullptr;
    std::atomic<int> spinning{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::atomic<bool> settled{false};
  };
  SpinningJob(Shared& shared, std::chrono::milliseconds work) : shared_(shared), work_(work) {}
  void RunJob() noexcept override {
    using Clock = std::chrono::steady_clock;
    RequestBudget budget;
    budget.Begin(CoarseNowNs());
    budget.WatchLongWork(shared_.pool, WorkerPool::kLongWorkAfter);
    Clock::duration spun{0};
    while (spun < work_) {
      const bool counted = shared_.settled.load();
      if (counted) {
        const int now = shared_.spinning.fetch_add(1) + 1;
        int most = shared_.most.load();
        while (now > most && !shared_.most.compare_exchange_weak(most, now)) {
        }
      }
      const auto stepStart = Clock::now();
      while (Clock::now() - stepStart < std::chrono::microseconds(200)) {
      }
      spun += Clock::now() - stepStart;
      if (counted) shared_.spinning.fetch_sub(1);
      (void)budget.Check();
    }
    shared_.done.fetch_add(1);
  }

 private:
  Shared& shared_;
  std::chrono::milliseconds work_;
};

template <typename Predicate>
bool WaitUntil(Predicate predicate) {
  for (int i = 0; i < 20000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(WorkerPoolConcurrency, HeavyJobsTakeTurnsOnHalfTheSeatsAndLeaveTheirsToQuickJobs) {
  // Four seats: two heavy jobs may run at once. Four heavy jobs fill every seat at first; once they
  // have turned heavy, two wait for their turn and a quick job still finds a thread at once.
  SpinningJob::Shared shared;
  Tally tally;
  WorkerPool pool;
  shared.pool = &pool;
  ASSERT_TRUE(pool.Start(4));
  for (int i = 0; i < 4; ++i) pool.Submit(std::make_shared<SpinningJob>(shared, std::chrono::milliseconds(500)));
  ASSERT_TRUE(WaitUntil([&] {
    const WorkerPool::HeavyCount heavy = pool.Heavy();
    return heavy.running == 2 && heavy.waiting == 2;
  }));
  shared.settled = true;
  EXPECT_GT(pool.Heavy().threads, 4u);  // spares took the seats given up
  pool.Submit(std::make_shared<CountingJob>(tally));
  ASSERT_TRUE(tally.WaitFor(1));
  EXPECT_EQ(shared.done.load(), 0) << "the quick job waited for a heavy one to end";
  ASSERT_TRUE(WaitUntil([&] { return shared.done.load() == 4; }));
  EXPECT_LE(shared.most.load(), 2);
  // A job counts itself done just before it returns; the pool ends its turn just after.
  EXPECT_TRUE(WaitUntil([&] {
    const WorkerPool::HeavyCount after = pool.Heavy();
    return after.running == 0 && after.waiting == 0;
  })) << "a heavy job's turn outlived it";
  // The seats are back: four quick jobs run at once.
  std::barrier meet(5);
  for (int i = 0; i < 4; ++i) {
    struct Meeting final : WorkerPool::Job {
      explicit Meeting(std::barrier<>& b) : barrier(b) {}
      void RunJob() noexcept override { barrier.arrive_and_wait(); }
      std::barrier<>& barrier;
    };
    pool.Submit(std::make_shared<Meeting>(meet));
  }
  meet.arrive_and_wait();
}

// Checks its budget every millisecond while it sleeps, as a walk waiting on a database server.
class WaitingJob final : public WorkerPool::Job {
 public:
  WaitingJob(WorkerPool& pool, std::atomic<int>& done) : pool_(pool), done_(done) {}
  void RunJob() noexcept override {
    RequestBudget budget;
    budget.Begin(CoarseNowNs());
    budget.WatchLongWork(&pool_, WorkerPool::kLongWorkAfter);
    for (int i = 0; i < 150; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)budget.Check();
    }
    done_.fetch_add(1);
  }

 private:
  WorkerPool& pool_;
  std::atomic<int>& done_;
};

TEST(WorkerPoolConcurrency, AJobThatMostlyWaitsIsNeverHeavy) {
  std::atomic<int> done{0};
  WorkerPool pool;
  ASSERT_TRUE(pool.Start(2));
  for (int i = 0; i < 2; ++i) pool.Submit(std::make_shared<WaitingJob>(pool, done));
  std::size_t mostRunning = 0;
  while (done.load() < 2) {
    mostRunning = std::max(mostRunning, pool.Heavy().running + pool.Heavy().waiting);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(mostRunning, 0u);
  EXPECT_EQ(pool.Heavy().threads, 2u);
}

}  // namespace
}  // namespace pellith::http
