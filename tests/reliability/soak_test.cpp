// A long run at many keep-alive connections (wrk with bench/lua/bundle.lua), watching the service's
// resident memory and open descriptors for growth.
//
// Settings (environment): RELIABILITY_SOAK_SECONDS (default 60), RELIABILITY_SOAK_CONNECTIONS
// (default 256), RELIABILITY_SOAK_WARMUP_SECONDS (default 5).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/nats_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRssGrowthLimit = 0.10;  // last third over first third of the measured run
constexpr auto kSampleInterval = 2s;

// The service with its log appended to `logPath`, which the test empties as the run goes
// (TrimLog): every bundle logs about a kilobyte, which over a long run at full speed would fill
// gigabytes of temporary files. The logging itself still runs, and a start that failed says why.
Result<ChildProcess> StartQuietService(const std::string& dbPath, std::uint16_t port, const std::string& natsURL,
                                       const std::string& logPath) {
  auto child = ChildProcess::Spawn(
      {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", PELLITH_SERVICE_BIN, logPath},
      {{"PELLITH_DB_PATH", dbPath}, {"PELLITH_PORT", std::to_string(port)}, {"TAMBERLO_NATS_URL", natsURL}});
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // As in the service fixture: a process that took the port meanwhile accepts too, but then the
    // service has ended with its bind error.
    if (LoopbackPortAccepts(port)) {
      std::this_thread::sleep_for(20ms);
      if (child->Running()) return child;
    }
    if (!child->Running()) return Fail("service ended before serving: " + ReadFileText(logPath));
    if (std::chrono::steady_clock::now() > deadline) return Fail("service did not start serving in time");
    std::this_thread::sleep_for(10ms);
  }
}

void TrimLog(const std::string& logPath) {
  std::error_code ec;
  std::filesystem::resize_file(logPath, 0, ec);
}

// Waits for a wrk run to end (at most `limit`), keeping the service's log short meanwhile.
std::optional<int> WaitTrimming(ChildProcess& wrk, std::chrono::seconds limit, const std::string& logPath) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (wrk.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    TrimLog(logPath);
  }
  return wrk.WaitExit(1s);
}

// The key=value fields of report.lua's "wrk-result:" line.
std::map<std::string, std::string> WrkResult(const std::string& output) {
  std::map<std::string, std::string> fields;
  const auto at = output.find("wrk-result:");
  if (at == std::string::npos) return fields;
  const std::string line = output.substr(at, output.find('\n', at) - at);
  static const std::regex kField(R"((\w+)=(\S+))");
  for (std::sregex_iterator it(line.begin(), line.end(), kField), end; it != end; ++it) fields[(*it)[1]] = (*it)[2];
  return fields;
}

Result<ChildProcess> StartWrk(int seconds, int connections, std::uint16_t port, const std::string& starts) {
  return ChildProcess::Spawn({PELLITH_WRK_BIN, "-t", std::to_string(std::min(connections, 4)), "-c",
                              std::to_string(connections), "-d", std::to_string(seconds) + "s", "--timeout", "30s",
                              "-s", PELLITH_BUNDLE_LUA, "http://127.0.0.1:" + std::to_string(port), "--", starts, "3",
                              "10"});
}

struct Sample {
  std::int64_t rss = 0;
  FdCount fds;
};

double MeanRss(const std::vector<Sample>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i].rss);
  return to > from ? sum / static_cast<double>(to - from) : 0;
}

TEST(Soak, KeepAliveLoadHoldsMemoryAndDescriptorsFlat) {
  const int seconds = IntSetting("RELIABILITY_SOAK_SECONDS", 60, 6, 7 * 24 * 3600);
  const int connections = IntSetting("RELIABILITY_SOAK_CONNECTIONS", 256, 1, 10000);
  const int warmup = IntSetting("RELIABILITY_SOAK_WARMUP_SECONDS", 5, 1, 600);
  Figures figures("soak");
  figures.Set("seconds", std::int64_t{seconds});
  figures.Set("connections", std::int64_t{connections});

  TempDb db("soak.db");
  ASSERT_TRUE(GenerateDagDb(db.Path(), 10000, 2, 42));
  const std::string starts = db.Dir() + "/soak.starts";
  {
    std::ofstream out(starts);
    for (int i = 0; i < 1000; ++i) out << fmt::format("dr-{:06d}\n", (i * 7919) % 10000 + 1);
  }
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  const std::string logPath = db.Dir() + "/service.log";
  std::uint16_t port = 0;
  auto service = StartOnFreePort([&](std::uint16_t candidate) {
    port = candidate;
    return StartQuietService(db.Path(), port, nats->Url(), logPath);
  });
  ASSERT_TRUE(service) << service.error().message;
  const pid_t pid = service->Pid();
  auto connected = BusConnected(port);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_TRUE(*connected);
  std::this_thread::sleep_for(200ms);
  const int idleSockets = OpenFds(pid).sockets;  // the listener and the bus

  // Warm-up: the store's connection per worker thread and SQLite's page caches reach their size.
  {
    auto wrk = StartWrk(warmup, connections, port, starts);
    ASSERT_TRUE(wrk) << wrk.error().message;
    ASSERT_EQ(WaitTrimming(*wrk, std::chrono::seconds(warmup + 60), logPath), 0) << wrk->StderrText();
  }
  const FdCount baseline = WaitForSockets(pid, idleSockets, 15s);
  ASSERT_EQ(baseline.sockets, idleSockets) << "connections of the warm-up were not all closed";
  figures.Set("fds_baseline", std::int64_t{baseline.total});

  auto wrk = StartWrk(seconds, connections, port, starts);
  ASSERT_TRUE(wrk) << wrk.error().message;
  std::vector<Sample> samples;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 60);
  while (wrk->Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSampleInterval);
    if (!wrk->Running()) break;
    samples.push_back({RssKiB(pid), OpenFds(pid)});
    TrimLog(logPath);
  }
  const auto wrkExit = wrk->WaitExit(60s);
  ASSERT_EQ(wrkExit, 0) << wrk->StdoutText() << wrk->StderrText();
  ASSERT_TRUE(service->Running()) << "the service died under load";

  auto result = WrkResult(wrk->StdoutText());
  ASSERT_FALSE(result.empty()) << wrk->StdoutText();
  const std::int64_t requests = std::stoll(result["requests"]);
  const std::int64_t errors = std::stoll(result["status_errors"]) + std::stoll(result["socket_errors"]);
  figures.Set("requests", requests);
  figures.Set("rps", result["rps"]);
  figures.Set("p99_us", result["p99_us"]);
  figures.Set("failed", errors);
  figures.Set("faults", std::int64_t{0});
  EXPECT_GT(requests, 0);
  EXPECT_EQ(errors, 0) << wrk->StdoutText();

  ASSERT_GE(samples.size(), 3u) << "too short a run to compare its thirds";
  const std::size_t third = samples.size() / 3;
  const double firstThird = MeanRss(samples, 0, third);
  const double lastThird = MeanRss(samples, samples.size() - third, samples.size());
  const double growth = firstThird > 0 ? lastThird / firstThird - 1.0 : 0.0;
  std::int64_t rssMax = 0;
  int fdsPeak = 0;
  int socketsPeak = 0;
  for (const auto& s : samples) {
    rssMax = std::max(rssMax, s.rss);
    fdsPeak = std::max(fdsPeak, s.fds.total);
    socketsPeak = std::max(socketsPeak, s.fds.sockets);
  }
  figures.Set("samples", static_cast<std::int64_t>(samples.size()));
  figures.Set("rss_first_third_kib", static_cast<std::int64_t>(firstThird));
  figures.Set("rss_last_third_kib", static_cast<std::int64_t>(lastThird));
  figures.Set("rss_growth_pct", growth * 100.0);
  figures.Set("rss_max_kib", rssMax);
  figures.Set("fds_peak", std::int64_t{fdsPeak});
  EXPECT_LT(growth, kRssGrowthLimit) << "resident memory grew from " << firstThird << " KiB to " << lastThird << " KiB";
  // One socket per client connection at most, on top of the idle ones; nothing piles up.
  EXPECT_LE(socketsPeak, idleSockets + connections);

  const FdCount after = WaitForSockets(pid, idleSockets, 15s);
  figures.Set("fds_after", std::int64_t{after.total});
  EXPECT_EQ(after.sockets, idleSockets);
  EXPECT_EQ(after.total, baseline.total) << "descriptors other than sockets changed over the run";
  // No operation is left behind in the tracker's registry.
  auto operations = GetBody(port, "/tamberlo/operations");
  ASSERT_TRUE(operations) << operations.error().message;
  EXPECT_EQ(*operations, "null\n");
}

}  // namespace
}  // namespace pellith::test
