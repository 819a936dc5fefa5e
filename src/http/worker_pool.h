#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pellith::http {

// Threads that run blocking handlers off the I/O threads. One mutex and one condition variable
// guard a ring of pending jobs; the ring only grows, so a steady load queues without allocating.
// Idle workers sleep: spinning for the next job was measured to cost more CPU per request at low
// load, and throughput at high load, than the wake-ups it saves.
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
  // Queues a job; dropped when the pool has stopped.
  void Submit(std::shared_ptr<Job> job);
  // Lets running jobs finish, drops queued ones and joins the workers. Idempotent.
  void Stop();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<Job>> ring_;  // guarded by mutex_
  std::size_t head_ = 0;                    // guarded by mutex_
  std::size_t count_ = 0;                   // guarded by mutex_
  unsigned idle_ = 0;                       // workers waiting on ready_; guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace pellith::http
