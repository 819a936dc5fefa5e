// A long run at many keep-alive connections (wrk with bench/lua/bundle.lua), watching the service's
// resident memory and open descriptors for growth.
//
// Settings (environment): RELIABILITY_SOAK_SECONDS (default 60), RELIABILITY_SOAK_CONNECTIONS
// (default 256), RELIABILITY_SOAK_WARMUP_SECONDS (default 5).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr double kRssGrowthLimit = 0.10;  // last third over first third of the measured run
constexpr auto kSampleInterval = 2s;

// The service with its log sent to /dev/null: every bundle logs about a kilobyte, which over a
// long run at full speed would fill gigabytes of temporary files. The logging itself still runs.
Result<ChildProcess> startQuietService(const std::string& dbPath, std::uint16_t port, const std::string& natsURL) {
  auto child = ChildProcess::spawn(
      {"/bin/sh", "-c", "exec \"$0\" 2>/dev/null", PELLITH_SERVICE_BIN},
      {{"PELLITH_DB_PATH", dbPath}, {"PELLITH_PORT", std::to_string(port)}, {"TAMBERLO_NATS_URL", natsURL}});
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!loopbackPortAccepts(port)) {
    if (!child->running()) return fail("service ended before serving");
    if (std::chrono::steady_clock::now() > deadline) return fail("service did not start serving in time");
    std::this_thread::sleep_for(10ms);
  }
  return child;
}

// The key=value fields of report.lua's "wrk-result:" line.
std::map<std::string, std::string> wrkResult(const std::string& output) {
  std::map<std::string, std::string> fields;
  const auto at = output.find("wrk-result:");
  if (at == std::string::npos) return fields;
  const std::string line = output.substr(at, output.find('\n', at) - at);
  static const std::regex field(R"((\w+)=(\S+))");
  for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it) fields[(*it)[1]] = (*it)[2];
  return fields;
}

Result<ChildProcess> startWrk(int seconds, int connections, std::uint16_t port, const std::string& starts) {
  return ChildProcess::spawn({PELLITH_WRK_BIN, "-t", std::to_string(std::min(connections, 4)), "-c",
                              std::to_string(connections), "-d", std::to_string(seconds) + "s", "--timeout", "30s",
                              "-s", PELLITH_BUNDLE_LUA, "http://127.0.0.1:" + std::to_string(port), "--", starts, "3",
                              "10"});
}

struct Sample {
  std::int64_t rss = 0;
  FdCount fds;
};

double meanRss(const std::vector<Sample>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i].rss);
  return to > from ? sum / static_cast<double>(to - from) : 0;
}

TEST(Soak, KeepAliveLoadHoldsMemoryAndDescriptorsFlat) {
  const int seconds = intSetting("RELIABILITY_SOAK_SECONDS", 60, 6, 7 * 24 * 3600);
  const int connections = intSetting("RELIABILITY_SOAK_CONNECTIONS", 256, 1, 10000);
  const int warmup = intSetting("RELIABILITY_SOAK_WARMUP_SECONDS", 5, 1, 600);
  Figures figures("soak");
  figures.set("seconds", std::int64_t{seconds});
  figures.set("connections", std::int64_t{connections});

  TempDb db("soak.db");
  ASSERT_TRUE(generateDagDb(db.path(), 10000, 2, 42));
  const std::string starts = db.dir() + "/soak.starts";
  {
    std::ofstream out(starts);
    for (int i = 0; i < 1000; ++i) out << fmt::format("dr-{:06d}\n", (i * 7919) % 10000 + 1);
  }
  auto nats = NatsServer::start();
  ASSERT_TRUE(nats) << nats.error().message;
  const std::uint16_t port = freeLoopbackPort();
  auto service = startQuietService(db.path(), port, nats->url());
  ASSERT_TRUE(service) << service.error().message;
  const pid_t pid = service->pid();
  auto connected = busConnected(port);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_TRUE(*connected);
  std::this_thread::sleep_for(200ms);
  const int idleSockets = openFds(pid).sockets;  // the listener and the bus

  // Warm-up: the store's connection per worker thread and SQLite's page caches reach their size.
  {
    auto wrk = startWrk(warmup, connections, port, starts);
    ASSERT_TRUE(wrk) << wrk.error().message;
    ASSERT_EQ(wrk->waitExit(std::chrono::seconds(warmup + 60)), 0) << wrk->stderrText();
  }
  const FdCount baseline = waitForSockets(pid, idleSockets, 15s);
  ASSERT_EQ(baseline.sockets, idleSockets) << "connections of the warm-up were not all closed";
  figures.set("fds_baseline", std::int64_t{baseline.total});

  auto wrk = startWrk(seconds, connections, port, starts);
  ASSERT_TRUE(wrk) << wrk.error().message;
  std::vector<Sample> samples;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 60);
  while (wrk->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSampleInterval);
    if (!wrk->running()) break;
    samples.push_back({rssKiB(pid), openFds(pid)});
  }
  const auto wrkExit = wrk->waitExit(60s);
  ASSERT_EQ(wrkExit, 0) << wrk->stdoutText() << wrk->stderrText();
  ASSERT_TRUE(service->running()) << "the service died under load";

  auto result = wrkResult(wrk->stdoutText());
  ASSERT_FALSE(result.empty()) << wrk->stdoutText();
  const std::int64_t requests = std::stoll(result["requests"]);
  const std::int64_t errors = std::stoll(result["status_errors"]) + std::stoll(result["socket_errors"]);
  figures.set("requests", requests);
  figures.set("rps", result["rps"]);
  figures.set("p99_us", result["p99_us"]);
  figures.set("failed", errors);
  figures.set("faults", std::int64_t{0});
  EXPECT_GT(requests, 0);
  EXPECT_EQ(errors, 0) << wrk->stdoutText();

  ASSERT_GE(samples.size(), 3u) << "too short a run to compare its thirds";
  const std::size_t third = samples.size() / 3;
  const double firstThird = meanRss(samples, 0, third);
  const double lastThird = meanRss(samples, samples.size() - third, samples.size());
  const double growth = firstThird > 0 ? lastThird / firstThird - 1.0 : 0.0;
  std::int64_t rssMax = 0;
  int fdsPeak = 0;
  int socketsPeak = 0;
  for (const auto& s : samples) {
    rssMax = std::max(rssMax, s.rss);
    fdsPeak = std::max(fdsPeak, s.fds.total);
    socketsPeak = std::max(socketsPeak, s.fds.sockets);
  }
  figures.set("samples", static_cast<std::int64_t>(samples.size()));
  figures.set("rss_first_third_kib", static_cast<std::int64_t>(firstThird));
  figures.set("rss_last_third_kib", static_cast<std::int64_t>(lastThird));
  figures.set("rss_growth_pct", growth * 100.0);
  figures.set("rss_max_kib", rssMax);
  figures.set("fds_peak", std::int64_t{fdsPeak});
  EXPECT_LT(growth, kRssGrowthLimit) << "resident memory grew from " << firstThird << " KiB to " << lastThird << " KiB";
  // One socket per client connection at most, on top of the idle ones; nothing piles up.
  EXPECT_LE(socketsPeak, idleSockets + connections);

  const FdCount after = waitForSockets(pid, idleSockets, 15s);
  figures.set("fds_after", std::int64_t{after.total});
  EXPECT_EQ(after.sockets, idleSockets);
  EXPECT_EQ(after.total, baseline.total) << "descriptors other than sockets changed over the run";
  // No operation is left behind in the tracker's registry.
  auto operations = getBody(port, "/tamberlo/operations");
  ASSERT_TRUE(operations) << operations.error().message;
  EXPECT_EQ(*operations, "null\n");
}

}  // namespace
}  // namespace pellith::test
