#include "http/worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/coarse_clock.h"
#include "common/thread_name.h"
#include "log/log.h"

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

// A heavy job waiting for its turn looks at its budget this often.
constexpr std::chrono::milliseconds kTurnLook{50};
// After a spare thread's start failed (no descriptor for its store connection, say), no other is
// started for this long.
constexpr std::int64_t kSpareRetryNs = 5'000'000'000;

// CPU time the calling thread has used, in nanoseconds (a system call: only for long jobs).
std::int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The cores the process may use, in `all`, and the last half of them (rounded down), where heavy
// jobs run; nullopt when there are fewer than two or they cannot be read.
std::optional<cpu_set_t> HeavyShare(cpu_set_t& all) {
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof(cpu_set_t), &all) != 0) return std::nullopt;
  const int share = CPU_COUNT(&all) / 2;
  if (share == 0) return std::nullopt;
  cpu_set_t heavy;
  CPU_ZERO(&heavy);
  int taken = 0;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < share; --cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &heavy);
      ++taken;
    }
  }
  return heavy;
}

// The worker the calling thread is, and its pool.
struct CurrentWorker {
  const void* pool = nullptr;
  void* worker = nullptr;
};
thread_local CurrentWorker tCurrent;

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

Status WorkerPool::Start(unsigned threads, ThreadStart start) {
  threads = std::max(1u, threads);
  std::unique_lock lock(mutex_);
  if (!workers_.empty() || stopping_) return Fail("http: worker pool already started");
  start_ = std::move(start);
  seats_ = threads;
  seated_ = threads;
  maxThreads_ = MaxThreads(threads);
  turns_ = std::max<std::size_t>(1, threads / 2);
  heavyCpus_ = HeavyShare(allCpus_);
  idle_.reserve(threads);
  workers_.reserve(maxThreads_);
  threads_.reserve(maxThreads_);
  for (unsigned i = 0; i < threads; ++i) {
    if (!StartThreadLocked(true)) {
      startFailure_ = Error{"http: cannot start a worker thread"};
      break;
    }
    ++startsPending_;
  }
  started_.wait(lock, [this] { return startsPending_ == 0; });
  if (!startFailure_) return Ok();
  Error failure = std::move(*startFailure_);
  lock.unlock();
  Stop();
  return std::unexpected(std::move(failure));
}

bool WorkerPool::StartThreadLocked(bool seated) {
  Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
  worker.spare = !seated;
  const std::size_t number = threads_.size();
  try {
    threads_.emplace_back([this, &worker, number, seated] {
      NameThisThread("pellith-work-" + std::to_string(number));
      Run(worker, seated);
    });
  } catch (const std::system_error&) {
    // No thread for it (the system's limit on threads or memory): the worker never was.
    workers_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::Run(Worker& self, bool seated) {
  tCurrent = CurrentWorker{this, &self};
  Status ready = start_ ? start_() : Ok();
  std::unique_lock lock(mutex_);
  if (seated) {
    if (!ready && !startFailure_) startFailure_ = ready.error();
    --startsPending_;
    started_.notify_all();
    if (!ready) return;
  } else if (!ready) {
    // Its seat stays with the heavy job's worker; more spares are not tried for a while.
    noSpareUntilNs_ = CoarseNowNs() + kSpareRetryNs;
    lock.unlock();
    log::Printf("⚠️ http: a spare worker could not start: {}", ready.error().message);
    return;
  } else if (seated_ < seats_) {
    // Started for a seat that a heavy job gave up, and it is still free.
    self.spare = false;
    ++seated_;
  }
  lock.unlock();
  Work(self);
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // No thread starts once stopping_ is set, so these are all there will be.
    threads.swap(threads_);
    for (const auto& worker : workers_) worker->wake.Post();
  }
  turnGiven_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  // Only now, with no worker left, release what was never run.
  std::vector<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(ring_);
    head_ = 0;
    count_ = 0;
    idle_.clear();
    spares_.clear();
    waiting_.clear();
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

WorkerPool::HeavyCount WorkerPool::Heavy() const {
  std::lock_guard lock(mutex_);
  return HeavyCount{.running = running_, .waiting = waiting_.size(), .threads = workers_.size()};
}

std::chrono::nanoseconds WorkerPool::LongestWait() const {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::max<std::int64_t>(0, CoarseNowNs() - ring_[head_].since));
}

void WorkerPool::Work(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (self.spare) {
      spares_.push_back(&self);
      // Woken by a heavy job that gives it its seat (and takes it off spares_), or by Stop().
      do {
        lock.unlock();
        self.wake.Wait();
        lock.lock();
      } while (self.spare && !stopping_);
      continue;
    }
    std::shared_ptr<Job> job;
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
    self.lookedAtNs = 0;
    job->RunJob();
    job.reset();  // the owner may go away here, outside the lock
    if (self.confined) {
      (void)pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &allCpus_);
      self.confined = false;
    }
    lock.lock();
    ++finished_;  // under the lock the worker takes anyway for its next job
    if (self.heavy) EndHeavyLocked(self);
  }
}

std::int64_t WorkerPool::LookAtLongWork(RequestBudget& budget, std::int64_t nowNs) {
  if (tCurrent.pool != this) return kNeverNs;
  Worker& self = *static_cast<Worker*>(tCurrent.worker);
  const std::int64_t cpu = ThreadCpuNs();
  const std::int64_t span = nowNs - self.lookedAtNs;
  const std::int64_t used = cpu - self.cpuAtLookNs;
  // The first look only notes where the job stands; a job that mostly waits is looked at again.
  if (self.lookedAtNs == 0 || used * 5 < span * 2) {
    self.lookedAtNs = nowNs;
    self.cpuAtLookNs = cpu;
    return nowNs + std::chrono::nanoseconds(kLongWorkLook).count();
  }
  std::unique_lock lock(mutex_);
  TurnHeavyLocked(self, lock, budget);
  const bool running = self.turn;
  lock.unlock();
  // A heavy job runs on the share of the cores kept for heavy jobs, so that the others stay free
  // for the quick ones; the worker goes back to all of them once the job is done.
  if (running && heavyCpus_.has_value()) {
    self.confined = pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &*heavyCpus_) == 0;
  }
  return kNeverNs;
}

void WorkerPool::TurnHeavyLocked(Worker& self, std::unique_lock<std::mutex>& lock, const RequestBudget& budget) {
  if (self.heavy || stopping_) return;
  self.heavy = true;
  // The seat goes to a spare, which takes the jobs queued meanwhile, or to a thread started for it.
  if (!spares_.empty()) {
    Worker* spare = spares_.back();
    spares_.pop_back();
    spare->spare = false;
    spare->wake.Post();
    self.gaveSeat = true;
  } else if (workers_.size() < maxThreads_ && CoarseNowNs() >= noSpareUntilNs_) {
    if (StartThreadLocked(false)) {
      --seated_;  // taken by the new thread once it has started, if still free then
      self.gaveSeat = true;
    } else {
      noSpareUntilNs_ = CoarseNowNs() + kSpareRetryNs;
    }
  }
  if (running_ < turns_) {
    ++running_;
    self.turn = true;
    return;
  }
  waiting_.push_back(&self);
  while (!self.turn && !stopping_) {
    turnGiven_.wait_for(lock, kTurnLook);
    if (!self.turn && budget.Peek() != StopReason::kNone) break;
  }
  if (self.turn) return;
  // Given up (its budget says to stop) or stopping: it runs on to its end without a turn.
  if (const auto it = std::find(waiting_.begin(), waiting_.end(), &self); it != waiting_.end()) waiting_.erase(it);
}

void WorkerPool::EndHeavyLocked(Worker& self) {
  self.heavy = false;
  if (self.turn) {
    self.turn = false;
    if (waiting_.empty()) {
      --running_;
    } else {
      waiting_.front()->turn = true;
      waiting_.pop_front();
      turnGiven_.notify_all();
    }
  }
  if (!self.gaveSeat) return;
  self.gaveSeat = false;
  if (seated_ < seats_) {
    ++seated_;
  } else {
    self.spare = true;
  }
}

}  // namespace pellith::http
