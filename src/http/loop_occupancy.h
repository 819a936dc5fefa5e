#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pellith::http {

// Who is on each I/O loop: how many connections it holds and whether its thread is running a
// blocking handler itself. A connection alone on its loop may run its quick handlers on the loop's
// thread instead of handing each to a worker, which saves a wake-up and a sleep per request, while
// no other connection of the loop waits for that thread:
//   - a handler runs on a loop only while the asking connection is the loop's only one;
//   - a placement counts from before its connection arrives, so a loop that expects a connection
//     does not start such a run;
//   - a new connection never goes to a busy loop: it goes to the loop with the fewest connections
//     of those that are not busy, and loop 0, where the listeners accept, never runs a blocking
//     handler, so there is always one. Nobody but the running connection can wait for a handler
//     on a loop's thread, however long it turns out to take.
// All members are safe to call from any thread.
class LoopOccupancy {
 public:
  explicit LoopOccupancy(std::size_t loops);
  LoopOccupancy(const LoopOccupancy&) = delete;
  LoopOccupancy& operator=(const LoopOccupancy&) = delete;

  // Places the next connection on the loop with the fewest connections whose thread is not running
  // a handler; of equals the lowest, loop 0 last. Returns the loop.
  std::size_t Place();
  // Gives back a placement: the connection ended, or never came.
  void Leave(std::size_t loop);

  // On the loop's thread, for a connection placed there: true when it is the loop's only one (and
  // the loop is not loop 0). The loop then counts as busy until DoneAlone.
  bool TryRunAlone(std::size_t loop);
  void DoneAlone(std::size_t loop);

  // The loop's connections (placements included), for tests.
  std::uint32_t Connections(std::size_t loop) const;

 private:
  // Bit 0: busy; the rest: connections times two.
  static constexpr std::uint32_t kBusy = 1;
  static constexpr std::uint32_t kOne = 2;

  struct alignas(64) Slot {
    std::atomic<std::uint32_t> word{0};
  };

  const std::size_t size_;
  const std::unique_ptr<Slot[]> slots_;
};

// A connection's place on its loop, given back when the connection ends.
class LoopSeat {
 public:
  LoopSeat(LoopOccupancy& occupancy, std::size_t loop) : occupancy_(occupancy), loop_(loop) {}
  ~LoopSeat() { occupancy_.Leave(loop_); }
  LoopSeat(const LoopSeat&) = delete;
  LoopSeat& operator=(const LoopSeat&) = delete;

  bool TryRunAlone() { return occupancy_.TryRunAlone(loop_); }
  void DoneAlone() { occupancy_.DoneAlone(loop_); }

 private:
  LoopOccupancy& occupancy_;
  const std::size_t loop_;
};

}  // namespace pellith::http
