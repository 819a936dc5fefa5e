#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
class WorkerPool {
 public:
  // A unit of work. Jobs are held by shared_ptr, so a queued job keeps its owner (a connection)
  // alive until it has run or the pool has stopped.
  class Job {
   public:
    virtual void RunJob() noexcept = 0;

   protected:
    virtual ~Job() = default;
  };

  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `threads` workers (at least one). Call once.
  void Start(unsigned threads);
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
  };

  void Work(Worker& self);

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
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace pellith::http
