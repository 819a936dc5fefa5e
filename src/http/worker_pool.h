#pragma once

#include <sched.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/request_budget.h"

namespace pellith::http {

// Threads that run blocking handlers off the I/O threads. One mutex guards a ring of pending jobs and
// a stack of idle workers; the ring only grows, so a steady load queues without allocating.
// A job goes straight to the worker that went idle last, which still has its stack, its heap and
// its store connection warm in cache (a shared condition variable woke the longest idle one, so
// consecutive requests went round all workers). Idle workers sleep: spinning for the next job was
// measured to cost more CPU per request at low load, and throughput at high load, than the
// wake-ups it saves. A sleeping worker is woken by one futex call and wakes with one (a condition
// variable takes a third: its waiter returns with the mutex marked contended, so the unlock after it
// always enters the kernel).
//
// Heavy jobs do not hold up the others. The pool keeps `threads` seats: workers that take jobs.
// A job whose budget is watched by the pool (RequestBudget::WatchLongWork) is looked at once it has
// run kLongWorkAfter, then every kLongWorkLook; once its thread has used at least two fifths of a
// core over a look's span, it is heavy. Its worker gives up its seat to a spare thread (woken, or
// started, up to four per seat; each runs the thread start before it takes a seat) and goes on
// only while fewer than half the seats' number of heavy jobs run; the others wait their turn in
// the order they came, letting go when their budget says to stop. So jobs that wait on a database
// server rather than the CPU are never heavy, quick jobs always find the seats' number of threads,
// and heavy ones never take more than half the cores: a heavy job's thread runs on the last half of
// the cores the process may use (its affinity, given back when the job is done), so that the
// others stay free of heavy work. A job that turns heavy when no spare can be
// had keeps its seat. Once its heavy job is done, a worker takes a seat again if one is free, or
// becomes a spare.
class WorkerPool final : public LongWorkGate {
 public:
  // A unit of work. Jobs are held by shared_ptr, so a queued job keeps its owner (a connection)
  // alive until it has run or the pool has stopped.
  class Job {
   public:
    virtual void RunJob() noexcept = 0;

   protected:
    virtual ~Job() = default;
  };

  // What each worker runs first on its own thread (opening its store connection, say).
  using ThreadStart = std::function<Status()>;

  // Spare threads per seat, at most, and so the most threads a pool of `seats` may have.
  static constexpr std::size_t kSparesPerSeat = 4;
  static constexpr std::size_t MaxThreads(std::size_t seats) { return seats * (1 + kSparesPerSeat); }

  // When a watched job is first looked at, and then how often: a job turns heavy at the earliest
  // after both. The deep walk of the benchmarks (about 7 ms of a core, 20-odd ms under load) stays
  // well clear of it, so that it keeps every seat.
  static constexpr std::chrono::milliseconds kLongWorkAfter{25};
  static constexpr std::chrono::milliseconds kLongWorkLook{25};

  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `threads` workers (at least one), each running `start` (when given) before it takes a
  // job, and returns once all have: with the first failure, after stopping the pool. Call once.
  Status Start(unsigned threads, ThreadStart start = {});
  // Hands the job to the most recently idle worker, or queues it when all are busy; dropped when
  // the pool has stopped.
  void Submit(std::shared_ptr<Job> job);
  // Lets running jobs finish, drops queued ones and joins the workers. Idempotent.
  void Stop();
  // Workers waiting for a job.
  std::size_t IdleWorkers() const;
  // How long the oldest job not yet taken up by a worker has waited (zero when none waits): every
  // worker busy that long is a pool that does not keep up, or is stuck.
  std::chrono::nanoseconds LongestWait() const;

  // What a watchdog compares between two looks: the jobs finished so far and those waiting for a
  // worker now.
  struct Activity {
    std::uint64_t finished = 0;
    std::size_t waiting = 0;
  };
  Activity Look() const;

  // The heavy jobs: those running and those waiting for their turn, and the threads the pool has.
  struct HeavyCount {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t threads = 0;
  };
  HeavyCount Heavy() const;

  // LongWorkGate, for the budgets of jobs on this pool's workers (a call from any other thread
  // changes nothing).
  std::int64_t LookAtLongWork(RequestBudget& budget, std::int64_t nowNs) override;

 private:
  // One thread sleeps in Wait() until another calls Post(); a Post() that comes first is kept.
  class Wakeup {
   public:
    void Post();
    void Wait();

   private:
    static constexpr std::uint32_t kIdle = 0;
    static constexpr std::uint32_t kPosted = 1;
    static constexpr std::uint32_t kSleeping = 2;
    std::atomic<std::uint32_t> state_{kIdle};
  };

  struct Worker {
    Wakeup wake;
    std::shared_ptr<Job> job;  // handed over by Submit while the worker is idle; guarded by mutex_
    bool spare = false;        // takes no job until given a seat; guarded by mutex_
    bool heavy = false;        // its job is heavy; guarded by mutex_
    bool turn = false;         // its heavy job may run; guarded by mutex_
    bool gaveSeat = false;     // its seat went to another thread for the heavy job; guarded by mutex_
    // Its own thread's: the job's last look, and the thread's CPU time then; whether the thread runs
    // on heavyCpus_ only.
    std::int64_t lookedAtNs = 0;
    std::int64_t cpuAtLookNs = 0;
    bool confined = false;
  };

  // Starts one more thread (a spare, or one of the first seats when `seated`); under mutex_. False
  // when the system gives no thread.
  bool StartThreadLocked(bool seated);
  // The thread's life: the start, then Work.
  void Run(Worker& self, bool seated);
  void Work(Worker& self);
  // Under mutex_, on the job's thread: the job turned heavy; returns once it may go on.
  void TurnHeavyLocked(Worker& self, std::unique_lock<std::mutex>& lock, const RequestBudget& budget);
  // Under mutex_, on the job's thread, once its heavy job is done.
  void EndHeavyLocked(Worker& self);

  // A job in the ring, with when it came (CoarseNowNs()).
  struct Queued {
    std::shared_ptr<Job> job;
    std::int64_t since = 0;
  };

  mutable std::mutex mutex_;
  std::vector<Queued> ring_;    // guarded by mutex_
  std::size_t head_ = 0;        // guarded by mutex_
  std::size_t count_ = 0;       // guarded by mutex_
  std::vector<Worker*> idle_;   // waiting workers, the last to go idle on top; guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::uint64_t finished_ = 0;  // jobs run to their end; guarded by mutex_

  // Seats and heavy jobs, all guarded by mutex_.
  std::size_t seats_ = 0;              // the threads asked for
  std::size_t seated_ = 0;             // workers taking jobs, less those on a heavy job
  std::size_t maxThreads_ = 0;         // seats and spares together
  std::size_t turns_ = 0;              // heavy jobs that may run at once
  std::size_t running_ = 0;            // heavy jobs running
  std::deque<Worker*> waiting_;        // heavy jobs waiting for their turn, in order
  std::vector<Worker*> spares_;        // spare threads waiting for a seat
  std::condition_variable turnGiven_;  // a heavy job's turn, or the stop
  std::int64_t noSpareUntilNs_ = 0;    // after a spare's start failed, none is started for a while
  // Set by Start: the cores the process may use, and the share of them heavy jobs run on (none when
  // there is only one).
  cpu_set_t allCpus_{};
  std::optional<cpu_set_t> heavyCpus_;
  ThreadStart start_;
  std::size_t startsPending_ = 0;      // of the first seats
  std::optional<Error> startFailure_;  // of the first seats
  std::condition_variable started_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace pellith::http
