#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/coarse_clock.h"

namespace pellith {

// Why the work on a request is to stop before it is done.
enum class StopReason : std::uint8_t {
  kNone,
  kClientGone,  // the connection was closed: nobody would read the answer
  kDeadline,    // the time allowed for the request is up
};

class RequestBudget;

// Told by a budget's checks once the work on its request has run a while: the runner of the work
// (a worker pool) may then treat it as long work, and may hold the caller there until it may go on.
// Looked at no more often than it asks, so it costs the work's checks nothing in between.
class LongWorkGate {
 public:
  // On the thread doing the work, from RequestBudget::Check(), at or after the time it asked for.
  // Returns when to be asked again (CoarseNowNs), or kNeverNs.
  virtual std::int64_t LookAtLongWork(RequestBudget& budget, std::int64_t nowNs) = 0;

 protected:
  ~LongWorkGate() = default;
};

// What long work on one request checks between its steps (a walk between its store reads): whether
// its client is still there and whether its time is up. The HTTP layer begins it when the request has
// arrived and marks the client gone when it sees the connection close (from its I/O thread, while a
// worker runs the work); the handler sets the time allowed. Check() costs an atomic load, a read of
// the coarse clock and one comparison, until something is due: the deadline, a look at the socket
// or at the long work. Work that runs on the connection's own I/O thread, which then cannot see the
// close, has the budget look at the socket itself (WatchSocket).
class RequestBudget {
 public:
  // A new request, arrived at `arrivedNs` (CoarseNowNs): no deadline, client there, nothing watched.
  void Begin(std::int64_t arrivedNs) {
    gone_.store(false, std::memory_order_relaxed);
    arrivedNs_ = arrivedNs;
    deadlineNs_ = kNeverNs;
    socket_ = -1;
    nextLookNs_ = kNeverNs;
    gate_ = nullptr;
    nextGateNs_ = kNeverNs;
    nextDueNs_ = kNeverNs;
  }
  // From any thread.
  void MarkGone() { gone_.store(true, std::memory_order_relaxed); }
  bool Gone() const { return gone_.load(std::memory_order_relaxed); }

  // The request may take `allowed` from its arrival; zero: no limit.
  void Allow(std::chrono::nanoseconds allowed) {
    deadlineNs_ = allowed.count() > 0 ? arrivedNs_ + allowed.count() : kNeverNs;
    Reschedule();
  }
  std::int64_t ArrivedNs() const { return arrivedNs_; }

  // Check() looks at `socket` for a close, at most once per kSocketLookEvery, once the work has run
  // that long: for work on the thread that would otherwise watch the connection.
  void WatchSocket(int socket) {
    socket_ = socket;
    nextLookNs_ = CoarseNowNs() + kSocketLookEvery.count();
    Reschedule();
  }

  // Check() asks `gate` about the work once it has run for `after` from now, and then when the gate
  // asks to be asked again.
  void WatchLongWork(LongWorkGate* gate, std::chrono::nanoseconds after) {
    gate_ = gate;
    nextGateNs_ = gate != nullptr ? CoarseNowNs() + after.count() : kNeverNs;
    Reschedule();
  }

  // Whether to stop, and why; the client's going first. A long-work gate may hold the caller here.
  StopReason Check() {
    if (gone_.load(std::memory_order_relaxed)) return StopReason::kClientGone;
    const std::int64_t now = CoarseNowNs();
    if (now < nextDueNs_) return StopReason::kNone;
    return CheckDue(now);
  }

  // Whether to stop, looking at nothing but the client's going and the deadline: for a gate that
  // holds the work, to let it go when it is no longer wanted.
  StopReason Peek() const {
    if (gone_.load(std::memory_order_relaxed)) return StopReason::kClientGone;
    return CoarseNowNs() >= deadlineNs_ ? StopReason::kDeadline : StopReason::kNone;
  }

  static constexpr std::chrono::nanoseconds kSocketLookEvery = std::chrono::milliseconds(100);

 private:
  // Whether the peer of `socket` has closed it (end of stream or reset), without taking any byte.
  static bool PeerClosed(int socket);

  // Check() once something is due at `now`.
  StopReason CheckDue(std::int64_t now) {
    if (now >= nextGateNs_) {
      nextGateNs_ = kNeverNs;  // a gate that holds the work may look at the budget meanwhile
      nextGateNs_ = gate_->LookAtLongWork(*this, now);
      Reschedule();
      if (gone_.load(std::memory_order_relaxed)) return StopReason::kClientGone;
      now = CoarseNowNs();
    }
    if (now >= deadlineNs_) return StopReason::kDeadline;
    if (socket_ >= 0 && now >= nextLookNs_) {
      nextLookNs_ = now + kSocketLookEvery.count();
      Reschedule();
      if (PeerClosed(socket_)) {
        MarkGone();
        return StopReason::kClientGone;
      }
    }
    return StopReason::kNone;
  }

  void Reschedule() {
    std::int64_t due = deadlineNs_ < nextGateNs_ ? deadlineNs_ : nextGateNs_;
    if (socket_ >= 0 && nextLookNs_ < due) due = nextLookNs_;
    nextDueNs_ = due;
  }

  std::atomic<bool> gone_{false};
  std::int64_t arrivedNs_ = 0;
  std::int64_t deadlineNs_ = kNeverNs;
  int socket_ = -1;
  std::int64_t nextLookNs_ = kNeverNs;
  LongWorkGate* gate_ = nullptr;
  std::int64_t nextGateNs_ = kNeverNs;
  std::int64_t nextDueNs_ = kNeverNs;  // the earliest of the three above that applies
};

}  // namespace pellith
