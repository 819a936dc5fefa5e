// The ordered asynchronous log writer: the exact line form, flushing (bounded or not), bounded
// memory that drops and counts lines instead of blocking its callers, and order under many threads.
#include "log/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace pellith::log {
namespace {

using namespace std::chrono_literals;
using test::ReadFileText;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      lines.push_back("!! unterminated: " + text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

// What the direct writer used to put before each message, for one second.
std::string ExpectedPrefix(std::time_t second) {
  std::tm local{};
  localtime_r(&second, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

std::time_t NowSecond() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// A log file in a private directory, opened for appending as standard error usually is.
class LogFile {
 public:
  LogFile() : dir_(test::MakeTempDir("pellith-log-")), path_(dir_ + "/log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
    test::RemoveTempDir(dir_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int Fd() const { return fd_; }
  std::string Text() const { return ReadFileText(path_); }
  std::vector<std::string> Lines() const { return SplitLines(Text()); }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// Time zone rules with summer time that need no zone files.
class ZoneTest : public ::testing::TestWithParam<std::time_t> {
 protected:
  static void SetUpTestSuite() {
    const char* tz = std::getenv("TZ");
    savedTz = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
  static void TearDownTestSuite() {
    if (savedTz) {
      ::setenv("TZ", savedTz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static inline std::optional<std::string> savedTz;
};

using TimePrefixTest = ZoneTest;

// Each second on its own, and right after its neighbour (the per-thread cache must not answer for
// the wrong second), matches what strftime makes of the local time.
TEST_P(TimePrefixTest, MatchesTheLocalTime) {
  const std::time_t second = GetParam();
  EXPECT_EQ(TimePrefix(second), ExpectedPrefix(second));
  EXPECT_EQ(TimePrefix(second + 1), ExpectedPrefix(second + 1));
  EXPECT_EQ(TimePrefix(second), ExpectedPrefix(second));
}

INSTANTIATE_TEST_SUITE_P(Seconds, TimePrefixTest,
                         ::testing::Values(std::time_t{0},           // 1969/12/31 19:00:00 in New York
                                           std::time_t{951782400},   // 2000/02/29 00:00 UTC
                                           std::time_t{1710054000},  // 2024/03/10 03:00 EDT: the clocks move on
                                           std::time_t{1730613599},  // 2024/11/03 01:59:59 EST: back again
                                           std::time_t{1756244103}));

TEST(LineWriterTest, LinesComeOutWholeWithTheTimePrefix) {
  LogFile file;
  ASSERT_GE(file.Fd(), 0);
  const std::string longMessage(100'000, 'x');
  const std::vector<std::string> messages = {"🥁 Connecting to TAMBERLO infrastructure at nats://127.0.0.1:4222", "",
                                             "trailing space ", "tab\tand \"quotes\"", longMessage};
  const std::time_t before = NowSecond();
  {
    LineWriter writer({.fd = file.Fd()});
    for (const auto& m : messages) writer.Write(m);
    writer.Flush();
    const std::time_t after = NowSecond();
    const auto lines = file.Lines();
    ASSERT_EQ(lines.size(), messages.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bool matched = false;
      for (std::time_t s = before; s <= after && !matched; ++s) matched = lines[i] == ExpectedPrefix(s) + messages[i];
      EXPECT_TRUE(matched) << "line " << i << ": " << lines[i].substr(0, 120);
    }
  }
  EXPECT_EQ(file.Lines().size(), messages.size()) << "nothing more after the writer ends";
}

TEST(LineWriterTest, CollectsUntilFlushedAndFlushReturnsWithEverythingWritten) {
  LogFile file;
  ASSERT_GE(file.Fd(), 0);
  // A linger far longer than the test: only Flush (or the end of the writer) can let lines out.
  LineWriter writer({.fd = file.Fd(), .linger = std::chrono::hours(1)});
  for (int i = 0; i < 10; ++i) writer.Write("line " + std::to_string(i));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(file.Text(), "") << "the writer sends lines in batches, not one by one";
  writer.Flush();
  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(lines[i].ends_with(" line " + std::to_string(i))) << lines[i];
  writer.Flush();  // nothing queued: returns at once
  EXPECT_EQ(file.Lines().size(), 10u);
}

TEST(LineWriterTest, EndOfTheWriterWritesWhatIsQueued) {
  LogFile file;
  ASSERT_GE(file.Fd(), 0);
  {
    LineWriter writer({.fd = file.Fd(), .linger = std::chrono::hours(1)});
    for (int i = 0; i < 100; ++i) writer.Write("queued " + std::to_string(i));
  }
  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_TRUE(lines.back().ends_with(" queued 99")) << lines.back();
}

TEST(LineWriterTest, LineLongerThanTheBufferGoesOutWholeAndInOrder) {
  LogFile file;
  ASSERT_GE(file.Fd(), 0);
  const std::string big(10'000, 'b');
  LineWriter writer({.fd = file.Fd(), .capacity = 1024});
  writer.Write("before");
  writer.Write(big);
  // Until the writer has taken the long line the buffer is full, and a line would be dropped.
  writer.Flush();
  writer.Write("after");
  writer.Flush();
  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" before"));
  EXPECT_TRUE(lines[1].ends_with(" " + big));
  EXPECT_TRUE(lines[2].ends_with(" after"));
}

// A reader that has stopped reading fills the pipe: the writer stalls and the queue fills. Callers
// then drop their lines instead of waiting, and the queue does not grow. Once the reader drains the
// pipe, the lines queued before the drops arrive in order, then one line telling how many were
// dropped, then the lines written after the writer caught up.
TEST(LineWriterTest, FullQueueDropsLinesAndSaysSoOnceCaughtUp) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe the kernel grants (one page)
  constexpr std::size_t kCapacity = 4096;
  const std::string padding(80, 'p');

  std::optional<LineWriter> writer;
  writer.emplace(LineWriter::Options{.fd = fds[1], .capacity = kCapacity});
  // Lines at a steady pace until some hundreds were dropped: far more than a 4 kB pipe and two 4 kB
  // buffers hold, yet nobody waits for the reader, so the loop ends however long the pipe stays
  // full (bounded loosely, the proof of no hang).
  const auto start = std::chrono::steady_clock::now();
  int written = 0;
  for (; written < 100'000 && writer->DroppedLines() < 500; ++written) {
    writer->Write(std::to_string(written) + " " + padding);
    if (written % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "callers waited for the reader";
  const std::uint64_t dropped = writer->DroppedLines();
  EXPECT_GE(dropped, 500u);
  EXPECT_FALSE(writer->Flush(200ms)) << "the flush cannot finish while the pipe is full";
  EXPECT_LE(writer->PeakQueuedBytes(), kCapacity);

  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    for (;;) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(writer->Flush(30s));
  writer->Write("after");
  writer.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const auto lines = SplitLines(received);
  static const std::regex kNotice(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ⚠️ Log writer fell behind its reader: dropped (\d+) lines? over \d+\.\d s$)");
  int last = -1;
  std::size_t notices = 0;
  std::uint64_t told = 0;
  std::size_t numbered = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, kNotice)) {
      // The pace of the writes may have overrun so small a buffer before the pipe was full too.
      ++notices;
      told += std::stoull(m[1]);
      continue;
    }
    const std::size_t space = lines[i].find(' ', 20);
    ASSERT_NE(space, std::string::npos) << lines[i];
    const int n = std::stoi(lines[i].substr(20, space - 20));
    ASSERT_GT(n, last) << "out of order at line " << i;
    ASSERT_TRUE(lines[i].ends_with(" " + padding)) << lines[i];
    last = n;
    ++numbered;
  }
  EXPECT_GE(notices, 1u);
  EXPECT_EQ(told, dropped) << "every drop is told of once";
  EXPECT_EQ(numbered + dropped, static_cast<std::size_t>(written));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" after")) << lines.back();
}

// The notice comes from the writer itself once it has caught up, when nobody logs again.
TEST(LineWriterTest, DropsAreToldOfWithoutAnotherLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::optional<LineWriter> writer;
  writer.emplace(LineWriter::Options{.fd = fds[1], .capacity = 4096});
  const std::string padding(200, 'p');
  for (int i = 0; i < 200; ++i) writer->Write(padding);
  ASSERT_GT(writer->DroppedLines(), 0u);
  std::string received;
  char chunk[65536];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (received.find("dropped") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_NE(received.find("⚠️ Log writer fell behind its reader: dropped " +
                          std::to_string(writer->DroppedLines()) + " lines over "),
            std::string::npos);
  writer.reset();
  ::close(fds[1]);
  ::close(fds[0]);
}

// Many threads log at once (into a queue large enough that none is dropped) while another thread
// flushes over and over: every line arrives whole, exactly once, each thread's lines in the order
// that thread wrote them, and a line written after all of them comes last.
TEST(LineWriterConcurrencyTest, ManyThreadsKeepTheirOrderAndLoseNothing) {
  LogFile file;
  ASSERT_GE(file.Fd(), 0);
  constexpr int kThreads = 16;
  constexpr int kPerThread = 2000;
  {
    LineWriter writer({.fd = file.Fd(), .capacity = 8u << 20, .linger = 200us});
    std::atomic<bool> writing{true};
    std::thread flusher([&] {
      while (writing.load()) {
        writer.Flush();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kPerThread; ++i) writer.Write("t" + std::to_string(t) + " " + std::to_string(i) + " end");
      });
    }
    for (auto& th : threads) th.join();
    writing = false;
    flusher.join();
    writer.Write("last");
  }

  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  static const std::regex kShape(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) (\d+) end$)");
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kShape)) << "line " << i << ": " << lines[i];
    const int t = std::stoi(m[1]);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t << " out of order at line " << i;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
  EXPECT_TRUE(lines.back().ends_with(" last")) << lines.back();
}

// Lines queued in one call come out next to each other, in their order, whatever other threads
// write meanwhile.
TEST(LineWriterConcurrencyTest, LinesQueuedTogetherStayTogether) {
  LogFile file;
  ASSERT_GE(file.Fd(), 0);
  constexpr int kThreads = 8;
  constexpr int kGroups = 1000;
  {
    LineWriter writer({.fd = file.Fd(), .capacity = 8u << 20, .linger = 100us});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int g = 0; g < kGroups; ++g) {
          const std::string head = "t" + std::to_string(t) + " g" + std::to_string(g);
          const std::string a = head + " a";
          const std::string b = head + " b";
          const std::string c = head + " c";
          if (g % 2 == 0) {
            const std::string_view group[] = {a, b, c};
            writer.WriteLines(group);
          } else {
            writer.Write(a);
            writer.WriteLines(std::span<const std::string_view>{});  // nothing, and no harm
            const std::string_view rest[] = {b, c};
            writer.WriteLines(rest);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }

  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kGroups * 3));
  static const std::regex kShape(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (t(\d+) g(\d+)) ([abc])$)");
  std::vector<int> nextGroup(kThreads, 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kShape)) << "line " << i << ": " << lines[i];
    if (m[4] != "a") continue;
    const int t = std::stoi(m[2]);
    const int g = std::stoi(m[3]);
    ASSERT_EQ(g, nextGroup[t]) << "thread " << t << " out of order at line " << i;
    ++nextGroup[t];
    const std::string group = m[1];
    // The whole group shares one prefix; a group written as one line and then two keeps the two.
    ASSERT_LT(i + 2, lines.size());
    if (g % 2 == 0) {
      EXPECT_EQ(lines[i + 1], lines[i].substr(0, lines[i].size() - 1) + "b") << "line " << i + 1;
      EXPECT_EQ(lines[i + 2], lines[i].substr(0, lines[i].size() - 1) + "c") << "line " << i + 2;
    } else {
      const auto b = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end(),
                                  [&](const std::string& line) { return line.ends_with(group + " b"); });
      ASSERT_NE(b, lines.end()) << group;
      ASSERT_NE(b + 1, lines.end()) << group;
      EXPECT_TRUE((b + 1)->ends_with(group + " c")) << group << " then " << *(b + 1);
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextGroup[t], kGroups) << "thread " << t;
}

}  // namespace
}  // namespace pellith::log
