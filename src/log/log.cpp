#include "log/log.h"

#include <atomic>
#include <cstdlib>

#include "log/line_writer.h"

namespace pellith::log {

namespace {

LineWriter& Writer();

void FlushAtExit() { (void)Writer().Flush(kFlushBound); }

std::atomic<Level> level{Level::kInfo};

// At kWarn, the lines that are kept: a tolerated failure or a loss.
bool Kept(std::string_view message) {
  if (level.load(std::memory_order_relaxed) == Level::kInfo) return true;
  return message.starts_with("⚠️") || message.starts_with("🔌");
}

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

void SetLevel(Level l) { level.store(l, std::memory_order_relaxed); }

bool Verbose() { return level.load(std::memory_order_relaxed) == Level::kInfo; }

void Line(std::string_view message) {
  if (Kept(message)) Writer().Write(message);
}

void Fatal(std::string_view message) { Writer().Write(message); }

bool Flush(std::chrono::milliseconds within) { return Writer().Flush(within); }

std::uint64_t DroppedLines() { return Writer().DroppedLines(); }

void Batch::Send() {
  if (count_ == 0) return;
  std::array<std::string_view, kMaxLines> lines;
  std::size_t kept = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::string_view line(text_.data() + begin, ends_[i] - begin);
    begin = ends_[i];
    if (Kept(line)) lines[kept++] = line;
  }
  if (kept != 0) Writer().WriteLines(std::span(lines.data(), kept));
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
