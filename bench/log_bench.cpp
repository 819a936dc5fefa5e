// Cost of one log line to the thread that logs it, and to the process: the direct write the service
// used before (time prefix formatted and one write(2) per line, on the caller) against the queued
// writer (a copy into memory; one writer thread batches the writes). Both write to a regular file
// opened for appending, as standard error redirected to a file is. CPU time is the whole process's,
// so the writer thread's work is counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/line_writer.h"

namespace {

using pellith::log::LineWriter;

// A typical tracker line (about 100 bytes with its prefix).
constexpr const char* kFormat = "📊 Started {} operation {} at beat {} (estimated: {} beats)";

int OpenSink() {
  static std::once_flag once;
  static int fd = -1;
  std::call_once(once, [] {
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pellith-log-bench.log";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::unlink(path.c_str());  // the open descriptor keeps it until the process ends
  });
  return fd;
}

// Keeps the sink from growing without end between runs.
void TruncateSink() {
  if (::ftruncate(OpenSink(), 0) != 0) std::abort();
}

// The replaced direct logger, as it was: prefix from localtime_r per line, one string, one write.
void DirectLine(int fd, std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  text.append(message);
  text.push_back('\n');
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void BM_LineDirect(benchmark::State& state) {
  const int fd = OpenSink();
  if (state.thread_index() == 0) TruncateSink();
  std::int64_t i = 0;
  for (auto _ : state) {
    DirectLine(fd, fmt::format(kFormat, "bundle_generation", "bundle-1766325103123456789", 58842170, ++i));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineDirect)->ThreadRange(1, 16)->MeasureProcessCPUTime()->UseRealTime();

// One writer for all threads of a run, as the process has one.
std::unique_ptr<LineWriter> shared;

void BM_LineQueued(benchmark::State& state) {
  if (state.thread_index() == 0) {
    TruncateSink();
    shared = std::make_unique<LineWriter>(
        LineWriter::Options{.fd = OpenSink(), .linger = std::chrono::microseconds(state.range(0))});
  }
  // The first thread made the writer before any thread's loop starts (runs start together).
  std::int64_t i = 0;
  fmt::memory_buffer buffer;
  for (auto _ : state) {
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), kFormat, "bundle_generation", "bundle-1766325103123456789", 58842170,
                   ++i);
    shared->Write(std::string_view(buffer.data(), buffer.size()));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["peak_queued_kB"] = static_cast<double>(shared->PeakQueuedBytes()) / 1024.0;
  }
}
// Lingers of 5 ms (the service's) and 0 (write as soon as the writer wakes).
BENCHMARK(BM_LineQueued)->Arg(5000)->Arg(0)->ThreadRange(1, 16)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
