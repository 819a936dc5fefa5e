#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace pellith::log {

// "YYYY/MM/DD HH:MM:SS " for `second` in the process's local zone. The text stays valid until the
// calling thread asks for another second: each thread keeps the last one it made, so the zone
// conversion runs once per second per thread instead of once per line.
std::string_view TimePrefix(std::time_t second);

// Writes time-stamped lines to one file descriptor from a thread of its own, so that callers only
// copy their line into memory. Lines come out whole, in the order their Write calls took the lock
// (so one thread's lines keep their order), each in exactly the form the direct write produced.
//
// Memory is bounded, and a caller never waits for the reader of the log: once `capacity` bytes wait
// (a longer line may still go into an empty buffer), further lines are dropped and counted until the
// writer has caught up (the buffer is below half full again); then one line says how many were
// dropped and over how long, in their place. The writer collects lines
// for `linger` before it writes them in one system call, and while lines keep coming it wakes by
// itself once per `linger`: a steady stream costs one timed wake-up and one write per `linger`
// instead of a write per line, and callers never wait for the disk nor wake the writer. Only the
// first line after a quiet `linger` wakes it (a futex call). 5 ms keeps that wake-up rare at a few
// hundred bundles a second (five lines each) and is still far below what a reader of the log sees.
class LineWriter {
 public:
  struct Options {
    int fd = 2;
    std::size_t capacity = std::size_t{1} << 20;
    std::chrono::microseconds linger{5000};
  };

  LineWriter() : LineWriter(Options{}) {}
  explicit LineWriter(Options options);
  // Writes what is queued, then stops the writer thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues the line "prefix message\n" with the current local time, or drops it (see above).
  void Write(std::string_view message);
  // Queues one such line per message, all with the same time and with no other caller's line
  // between them, or drops them all. One turn of the lock for all: lines a thread logs back to back
  // cost it one.
  void WriteLines(std::span<const std::string_view> messages);
  // Returns once every line queued before this call has been handed to the file descriptor (or its
  // write failed for good): true then. False when that took longer than `within` (a reader that
  // stopped reading); the lines are still queued.
  bool Flush(std::chrono::milliseconds within);
  // The same without a bound.
  void Flush();

  // The most bytes that ever waited to be written at once (for tests and benchmarks).
  std::size_t PeakQueuedBytes();
  // Lines dropped so far because the buffer was full. Never waits.
  std::uint64_t DroppedLines() const { return droppedTotal_.load(std::memory_order_relaxed); }

 private:
  enum class State : std::uint8_t { kIdle, kWoken, kCollecting, kWriting };

  void Run();
  bool Urgent() const;  // with mu_ held: some caller waits, or the buffer is half full
  void WriteOut(std::string_view text) const;
  void Append(std::string_view prefix, std::span<const std::string_view> messages);  // with mu_ held
  // With mu_ held: counts lines that do not fit and asks the writer to hurry.
  void Drop(std::size_t lines);
  // With mu_ held: once the buffer is below half full after drops, queues the line that tells of
  // them, and takes lines again.
  void NoteDropsIfCaughtUp(std::string_view prefix);

  const int fd_;
  const std::size_t capacity_;
  const std::chrono::microseconds linger_;
  bool direct_ = false;  // set once in the constructor

  std::mutex mu_;
  std::condition_variable wake_;     // the writer waits here for lines
  std::condition_variable drained_;  // callers wait here for space or for a flush
  std::string pending_;              // guarded by mu_: lines not yet taken by the writer
  std::uint64_t queued_ = 0;         // guarded by mu_: lines ever queued
  std::uint64_t written_ = 0;        // guarded by mu_: lines ever written
  std::uint64_t pendingLines_ = 0;   // guarded by mu_
  std::size_t peak_ = 0;             // guarded by mu_
  unsigned waiters_ = 0;             // guarded by mu_: callers waiting on drained_
  State state_ = State::kIdle;       // guarded by mu_
  bool nudged_ = false;              // guarded by mu_: the collecting writer was told to hurry
  bool stopping_ = false;            // guarded by mu_
  // Drops since the last line that told of them: how many, the first and the last one's time.
  std::uint64_t dropped_ = 0;                        // guarded by mu_
  std::chrono::steady_clock::time_point firstDrop_;  // guarded by mu_
  std::chrono::steady_clock::time_point lastDrop_;   // guarded by mu_
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::string writing_;  // the writer thread's own: the batch being written
  std::thread thread_;
};

}  // namespace pellith::log
