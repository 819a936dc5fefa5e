#include "log/log.h"

#include <cstdlib>

#include "log/line_writer.h"

namespace pellith::log {

namespace {

LineWriter& Writer();

void FlushAtExit() { Writer().Flush(); }

// The process's writer lives until the process ends: threads that still log while exit() runs the
// static destructors must find it intact, so it is never destroyed; exit() flushes it instead.
union ProcessWriter {
  ProcessWriter() : writer() { std::atexit(FlushAtExit); }
  ~ProcessWriter() {}
  LineWriter writer;
};

LineWriter& Writer() {
  static ProcessWriter holder;
  return holder.writer;
}

// Formatted text above this size is not kept for the next line.
constexpr std::size_t kKeepFormatBytes = 16u << 10;

struct FormatBuffer {
  fmt::memory_buffer buffer;
  bool inUse = false;
};

thread_local FormatBuffer formatBuffer;

}  // namespace

void Line(std::string_view message) { Writer().Write(message); }

void Flush() { Writer().Flush(); }

void Batch::Send() {
  if (count_ == 0) return;
  std::array<std::string_view, kMaxLines> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    lines[i] = std::string_view(text_.data() + begin, ends_[i] - begin);
    begin = ends_[i];
  }
  Writer().WriteLines(std::span(lines.data(), count_));
  text_.clear();
  count_ = 0;
}

namespace detail {

FormatLease::FormatLease() : buffer_(formatBuffer.inUse ? nullptr : &formatBuffer.buffer) {
  if (buffer_ == nullptr) return;
  formatBuffer.inUse = true;
  buffer_->clear();
}

FormatLease::~FormatLease() {
  if (buffer_ == nullptr) return;
  if (buffer_->capacity() > kKeepFormatBytes) *buffer_ = fmt::memory_buffer();
  formatBuffer.inUse = false;
}

}  // namespace detail

}  // namespace pellith::log
