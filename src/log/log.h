#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace pellith::log {

// Writes one line to standard error, prefixed with the local time as "YYYY/MM/DD HH:MM:SS ".
// The line is queued and written by the process's one log writer thread: lines never interleave,
// keep the order in which they were logged and are never dropped (a caller waits while the queue
// is full). Call Flush before the process ends without returning from main.
void Line(std::string_view message);

// Returns once every line logged before the call is on standard error. Every way out of the process
// that skips the exit handlers (_exit) calls it first; exit() and returning from main flush as well.
void Flush();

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
