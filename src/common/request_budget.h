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

// What long work on one request checks between its steps (a walk between its store reads): whether
// its client is still there and whether its time is up. The HTTP layer begins it when the request has
// arrived and marks the client gone when it sees the connection close (from its I/O thread, while a
// worker runs the work); the handler sets the time allowed. Check() costs an atomic load and a read
// of the coarse clock. Work that runs on the connection's own I/O thread, which then cannot see the
// close, has the budget look at the socket itself (WatchSocket).
class RequestBudget {
 public:
  // A new request, arrived at `arrivedNs` (CoarseNowNs): no deadline, client there.
  void Begin(std::int64_t arrivedNs) {
    gone_.store(false, std::memory_order_relaxed);
    arrivedNs_ = arrivedNs;
    deadlineNs_ = kNeverNs;
    socket_ = -1;
  }
  // From any thread.
  void MarkGone() { gone_.store(true, std::memory_order_relaxed); }
  bool Gone() const { return gone_.load(std::memory_order_relaxed); }

  // The request may take `allowed` from its arrival; zero: no limit.
  void Allow(std::chrono::nanoseconds allowed) {
    deadlineNs_ = allowed.count() > 0 ? arrivedNs_ + allowed.count() : kNeverNs;
  }
  std::int64_t ArrivedNs() const { return arrivedNs_; }

  // Check() looks at `socket` for a close, at most once per kSocketLookEvery, once the work has run
  // that long: for work on the thread that would otherwise watch the connection.
  void WatchSocket(int socket) {
    socket_ = socket;
    nextLookNs_ = CoarseNowNs() + kSocketLookEvery.count();
  }

  // Whether to stop, and why; the client's going first.
  StopReason Check() {
    if (gone_.load(std::memory_order_relaxed)) return StopReason::kClientGone;
    const std::int64_t now = CoarseNowNs();
    if (now >= deadlineNs_) return StopReason::kDeadline;
    if (socket_ >= 0 && now >= nextLookNs_) {
      nextLookNs_ = now + kSocketLookEvery.count();
      if (PeerClosed(socket_)) {
        MarkGone();
        return StopReason::kClientGone;
      }
    }
    return StopReason::kNone;
  }

  static constexpr std::chrono::nanoseconds kSocketLookEvery = std::chrono::milliseconds(100);

 private:
  // Whether the peer of `socket` has closed it (end of stream or reset), without taking any byte.
  static bool PeerClosed(int socket);

  std::atomic<bool> gone_{false};
  std::int64_t arrivedNs_ = 0;
  std::int64_t deadlineNs_ = kNeverNs;
  int socket_ = -1;
  std::int64_t nextLookNs_ = 0;
};

}  // namespace pellith
