#include "log/line_writer.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/thread_name.h"

namespace pellith::log {

namespace {

// Long enough for any year fmt can print.
struct CachedPrefix {
  std::time_t second = -1;
  std::size_t size = 0;
  char text[48] = {};
};

}  // namespace

std::string_view TimePrefix(std::time_t second) {
  thread_local CachedPrefix cached;
  if (cached.second != second || cached.size == 0) {
    std::tm local{};
    localtime_r(&second, &local);
    const auto result =
        fmt::format_to_n(cached.text, sizeof cached.text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached.size = std::min(result.size, sizeof cached.text);
    cached.second = second;
  }
  return {cached.text, cached.size};
}

LineWriter::LineWriter(Options options)
    : fd_(options.fd), capacity_(std::max<std::size_t>(options.capacity, 1)), linger_(options.linger) {
  pending_.reserve(capacity_);
  // The writer takes no signal: the process decides on which thread its signals arrive (the stop
  // handler's sigwait), and a thread started before that decision must not take them by default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    thread_ = std::thread([this] {
      NameThisThread("pellith-log");
      Run();
    });
  } catch (const std::system_error&) {
    // No thread to be had: every line is then written by its caller, as it comes.
    direct_ = true;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::Append(std::string_view prefix, std::span<const std::string_view> messages) {
  for (const std::string_view message : messages) {
    pending_.append(prefix);
    pending_.append(message);
    pending_.push_back('\n');
  }
}

void LineWriter::Write(std::string_view message) { WriteLines(std::span(&message, 1)); }

void LineWriter::WriteLines(std::span<const std::string_view> messages) {
  if (messages.empty()) return;
  const std::string_view prefix = TimePrefix(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  if (direct_) {
    // Under the lock, so lines from concurrent callers stay whole and ordered here too.
    std::lock_guard lock(mu_);
    Append(prefix, messages);
    WriteOut(pending_);
    pending_.clear();
    return;
  }
  std::size_t need = 0;
  for (const std::string_view message : messages) need += prefix.size() + message.size() + 1;
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    // Full: drop the lines rather than wait for the writer, and after drops take lines again only
    // once the writer has caught up (below half full). A buffer below half full takes any line, so
    // a line longer than the buffer still goes out.
    const std::size_t limit = dropped_ != 0 ? capacity_ / 2 : capacity_;
    if (pending_.size() >= capacity_ / 2 && pending_.size() + need > limit) {
      Drop(messages.size());
      return;
    }
    NoteDropsIfCaughtUp(prefix);
    Append(prefix, messages);
    queued_ += messages.size();
    pendingLines_ += messages.size();
    peak_ = std::max(peak_, pending_.size());
    if (state_ == State::kIdle) {
      state_ = State::kWoken;
      wake = true;
    } else if (state_ == State::kCollecting && !nudged_ && pending_.size() >= capacity_ / 2) {
      nudged_ = true;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

void LineWriter::Drop(std::size_t lines) {
  const auto now = std::chrono::steady_clock::now();
  if (dropped_ == 0) firstDrop_ = now;
  lastDrop_ = now;
  dropped_ += lines;
  droppedTotal_.fetch_add(lines, std::memory_order_relaxed);
  if (state_ == State::kCollecting && !nudged_) {
    nudged_ = true;
    wake_.notify_one();
  }
}

void LineWriter::NoteDropsIfCaughtUp(std::string_view prefix) {
  if (dropped_ == 0 || pending_.size() >= capacity_ / 2) return;
  const double seconds = std::chrono::duration<double>(lastDrop_ - firstDrop_).count();
  const std::string notice = fmt::format("⚠️ Log writer fell behind its reader: dropped {} line{} over {:.1f} s",
                                         dropped_, dropped_ == 1 ? "" : "s", seconds);
  const std::string_view line = notice;
  Append(prefix, std::span(&line, 1));
  ++queued_;
  ++pendingLines_;
  dropped_ = 0;
}

bool LineWriter::Flush(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  if (direct_) return true;
  const std::uint64_t target = queued_;
  if (written_ >= target) return true;
  ++waiters_;
  if (state_ == State::kCollecting && !nudged_) {
    nudged_ = true;
    wake_.notify_one();
  }
  const bool done = drained_.wait_for(lock, within, [&] { return written_ >= target; });
  --waiters_;
  return done;
}

void LineWriter::Flush() {
  std::unique_lock lock(mu_);
  if (direct_) return;
  const std::uint64_t target = queued_;
  if (written_ >= target) return;
  ++waiters_;
  if (state_ == State::kCollecting && !nudged_) {
    nudged_ = true;
    wake_.notify_one();
  }
  drained_.wait(lock, [&] { return written_ >= target; });
  --waiters_;
}

std::size_t LineWriter::PeakQueuedBytes() {
  std::lock_guard lock(mu_);
  return peak_;
}

bool LineWriter::Urgent() const { return waiters_ > 0 || stopping_ || pending_.size() >= capacity_ / 2; }

void LineWriter::Run() {
  std::unique_lock lock(mu_);
  // While lines keep coming, the writer wakes by itself once per linger and callers never have to
  // wake it; after a linger without lines it sleeps until the next line wakes it.
  bool active = false;
  for (;;) {
    if (pending_.empty() && !active) {
      if (stopping_) return;
      state_ = State::kIdle;
      wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    }
    // Let more lines join this batch, unless someone is waiting for it.
    state_ = State::kCollecting;
    if (!Urgent()) wake_.wait_for(lock, linger_, [&] { return Urgent(); });
    if (pending_.empty()) {
      active = false;
      continue;
    }
    state_ = State::kWriting;
    nudged_ = false;
    writing_.swap(pending_);
    const std::uint64_t lines = std::exchange(pendingLines_, 0);
    if (pending_.capacity() < capacity_) pending_.reserve(capacity_);
    lock.unlock();

    WriteOut(writing_);
    // A line longer than the buffer grew it; give that memory back.
    if (writing_.capacity() > 2 * capacity_) {
      std::string().swap(writing_);
    } else {
      writing_.clear();
    }

    lock.lock();
    written_ += lines;
    active = true;
    // Drops are told of once the writer has caught up, even when no caller logs again.
    if (dropped_ != 0) {
      NoteDropsIfCaughtUp(TimePrefix(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
    }
    if (waiters_ > 0) drained_.notify_all();
  }
}

void LineWriter::WriteOut(std::string_view text) const {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor that is full: wait until it takes more.
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // nowhere to write to; the lines cannot be delivered
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace pellith::log
