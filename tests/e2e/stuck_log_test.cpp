// A reader of the service's standard error that stops reading (a frozen log driver, a stuck pipe):
// bundles keep their speed, the lines that cannot be written are dropped and counted in /metrics,
// one line says how many once the reader takes lines again, and SIGTERM still exits within 3 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_probes.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kPerClient = 750;
constexpr std::string_view kBundle = R"({"start_id":"S","max_hops":2,"top_k":5})";

// Bundles from kClients keep-alive connections at once: how long they took, the slowest one, and
// how many were not answered 200.
struct Burst {
  Clock::duration took{};
  Clock::duration slowest{};
  int failed = 0;
};

Burst SendBurst(const ServiceProcess& service, int perClient) {
  std::vector<std::thread> threads;
  std::vector<Clock::duration> slowest(kClients);
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      auto client = service.Connect();
      if (!client) {
        failed += perClient;
        return;
      }
      for (int i = 0; i < perClient; ++i) {
        const auto sent = Clock::now();
        auto reply = client->Request("POST", "/decision/bundle", kBundle);
        slowest[t] = std::max(slowest[t], Clock::now() - sent);
        if (!reply || reply->status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  Burst burst{Clock::now() - start, *std::max_element(slowest.begin(), slowest.end()), failed.load()};
  return burst;
}

// The read end of a FIFO that the service writes its log into.
class LogFifo {
 public:
  LogFifo() : dir_(MakeTempDir("pellith-fifo")), path_(dir_ + "/stderr") {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~LogFifo() {
    if (fd_ >= 0) ::close(fd_);
    RemoveTempDir(dir_);
  }
  LogFifo(const LogFifo&) = delete;
  LogFifo& operator=(const LogFifo&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // Reads what is there until `done` says so (or `timeout`); everything read so far.
  template <class Done>
  const std::string& ReadUntil(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char chunk[65536];
    while (!done(text_) && Clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) text_.append(chunk, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::string text_;
};

// The counts of the lines that tell of dropped lines.
std::uint64_t DroppedTold(const std::string& log, int* lines = nullptr) {
  static const std::regex kNotice(R"(⚠️ Log writer fell behind its reader: dropped (\d+) lines? over [0-9.]+ s)");
  std::uint64_t sum = 0;
  int n = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kNotice); it != std::sregex_iterator(); ++it) {
    sum += std::stoull((*it)[1]);
    ++n;
  }
  if (lines != nullptr) *lines = n;
  return sum;
}

TEST(StuckLogTest, BundlesKeepTheirSpeedAndTheStopItsPromptness) {
  TempDb db;
  db.CreateDecisionTables(true);
  db.InsertDecision("S", "Start", "active", "null", "null", "2024-05-01 10:00:00");
  db.InsertDecision("P", "Parent", "completed", "null", "null", "2024-04-01 10:00:00");
  db.InsertEdge("P", "S");

  // The speed with a log that is read (a file), for comparison.
  Burst normal;
  {
    auto service = ServiceProcess::Start({.dbPath = db.Path()});
    ASSERT_TRUE(service) << service.error().message;
    normal = SendBurst(*service, kPerClient);
    EXPECT_EQ(normal.failed, 0);
  }

  LogFifo fifo;
  ASSERT_TRUE(fifo.Ok());
  std::uint16_t adminPort = 0;
  auto service = StartWithAdmin({.dbPath = db.Path(), .stderrTo = fifo.Path()}, adminPort);
  ASSERT_TRUE(service) << service.error().message;
  // Nobody reads: the pipe (64 KiB) and then the log's buffer (1 MiB) fill after a few thousand
  // bundles; every bundle after that would have waited for the reader.
  const Burst stuck = SendBurst(*service, kPerClient);
  EXPECT_EQ(stuck.failed, 0);
  EXPECT_LT(stuck.took, 3 * normal.took + 5s) << "bundles were held up by the log";
  EXPECT_LT(stuck.slowest, 2s);
  const auto dropped = AdminMetric(adminPort, "pellith_log_lines_dropped_total");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_GT(*dropped, 0);

  // The reader takes lines again: one line (or one per stretch of drops) tells of every one dropped.
  const auto drained = Clock::now();
  const std::string& log = fifo.ReadUntil(
      [&](const std::string& text) { return DroppedTold(text) >= static_cast<std::uint64_t>(*dropped); }, 30s);
  const auto toldAfter = Clock::now() - drained;
  int notices = 0;
  EXPECT_EQ(DroppedTold(log, &notices), static_cast<std::uint64_t>(*dropped));
  EXPECT_GE(notices, 1);

  // Stuck again, with lines waiting: the stop is as prompt as the log's one-second bound allows.
  const Burst again = SendBurst(*service, kPerClient / 2);
  EXPECT_EQ(again.failed, 0);
  const auto droppedAgain = AdminMetric(adminPort, "pellith_log_lines_dropped_total");
  ASSERT_TRUE(droppedAgain.has_value());
  EXPECT_GT(*droppedAgain, *dropped) << "the pipe was not full again";
  const auto signalled = Clock::now();
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  const auto exited = Clock::now() - signalled;
  EXPECT_LT(exited, 3s);
  EXPECT_TRUE(service->Process().StdoutText().ends_with("\n🛑 Shutting down PELLITH Decision Agent...\n"));

  const double normalRate = kClients * kPerClient / std::chrono::duration<double>(normal.took).count();
  const double stuckRate = kClients * kPerClient / std::chrono::duration<double>(stuck.took).count();
  PrintFigures("StuckLog.StderrNobodyReads",
               fmt::format("bundles={} rate_read_log={:.0f}/s rate_stuck_log={:.0f}/s slowest_read_ms={} "
                           "slowest_stuck_ms={} dropped={} notices={} told_after_read_ms={} sigterm_exit_ms={}",
                           kClients * kPerClient, normalRate, stuckRate, Millis(normal.slowest), Millis(stuck.slowest),
                           *dropped, notices, Millis(toldAfter), Millis(exited)));
}

}  // namespace
}  // namespace pellith::test
