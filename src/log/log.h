#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace pellith::log {

// Which lines the log keeps. kInfo: all of them. kWarn: only those about something that went
// wrong or was lost (they begin with "⚠️" or "🔌") and the fatal ones (Fatal); nothing per bundle.
enum class Level : std::uint8_t { kInfo, kWarn };

void SetLevel(Level level);
// Whether lines of every kind are kept: callers may skip formatting a line that would be dropped.
bool Verbose();

// Writes one line to standard error, prefixed with the local time as "YYYY/MM/DD HH:MM:SS ", unless
// the level leaves it out. The line is queued and written by the process's one log writer thread:
// lines never interleave and keep the order in which they were logged. A caller never waits for the
// reader of standard error: while the queue is full, lines are dropped and counted, and one line
// tells of them once the writer has caught up (see LineWriter). Call Flush before the process ends
// without returning from main.
void Line(std::string_view message);
// A line whatever the level: a fatal failure of the start, say.
void Fatal(std::string_view message);

// How long Flush waits at most: a reader of standard error that stopped reading must not keep the
// process from ending.
inline constexpr std::chrono::milliseconds kFlushBound{1000};

// Returns once every line logged before the call is on standard error, or after `within` (the lines
// left are then lost if the process ends); true in the first case. Every way out of the process that
// skips the exit handlers (_exit) calls it first; exit() and returning from main flush as well.
bool Flush(std::chrono::milliseconds within = kFlushBound);

// Lines dropped so far because standard error did not take them in time.
std::uint64_t DroppedLines();

// Lines that a thread logs back to back, queued together when the batch is sent (at the latest when
// it ends): one turn of the log writer's lock for all of them, and no other thread's line comes
// between them. Meant for a few lines logged within microseconds of each other, not held across
// waits: a line shows only once its batch is sent.
class Batch {
 public:
  static constexpr std::size_t kMaxLines = 4;  // a fifth line sends the four before it

  Batch() = default;
  // Sends what is left. Out of memory the lines are lost rather than the process (a destructor that
  // threw would end it).
  ~Batch() {
    try {
      Send();
    } catch (...) {
    }
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (count_ == kMaxLines) Send();
    fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
    ends_[count_++] = text_.size();
  }
  // Queues the lines added so far; the batch can take more afterwards.
  void Send();

 private:
  fmt::memory_buffer text_;  // the lines' texts one after another; short lines need no allocation
  std::array<std::size_t, kMaxLines> ends_{};
  std::size_t count_ = 0;
};

namespace detail {

// The calling thread's buffer for Printf's text, so a line costs no allocation once the thread has
// logged. Buffer() is null while the thread's buffer is already in use (a formatter that logs).
class FormatLease {
 public:
  FormatLease();
  ~FormatLease();
  FormatLease(const FormatLease&) = delete;
  FormatLease& operator=(const FormatLease&) = delete;

  fmt::memory_buffer* Buffer() const { return buffer_; }

 private:
  fmt::memory_buffer* buffer_;
};

}  // namespace detail

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  const detail::FormatLease lease;
  if (lease.Buffer() == nullptr) {
    Line(fmt::format(format, std::forward<Args>(args)...));
    return;
  }
  fmt::format_to(std::back_inserter(*lease.Buffer()), format, std::forward<Args>(args)...);
  Line(std::string_view(lease.Buffer()->data(), lease.Buffer()->size()));
}

}  // namespace pellith::log
