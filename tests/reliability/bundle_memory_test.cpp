// Resident memory of the service while four of the largest bundles a client can ask for run at
// once, under the default budget: on a cycle of 1,000,000 decisions, some with 50 MiB statements,
// walks with max_hops 2^62 and top_k 10^9 (stopped by PELLITH_MAX_WALK_DECISIONS), and walks just
// inside that budget whose answers would pass PELLITH_MAX_ANSWER_BYTES. Each must be refused with
// its reason, and the peak must stay under 1 GiB.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_fixture.h"
#include "reliability/reliability_support.h"
#include "storage/sqlite_handle.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr int kDecisions = 1'000'000;
constexpr std::int64_t kGiBInKiB = 1 << 20;
const std::string kDecisionsReason =
    "Bundle over budget: the walk reaches more than 100000 decisions (PELLITH_MAX_WALK_DECISIONS)\n";
const std::string kBytesReason =
    "Bundle over budget: the answer takes more than 16777216 bytes (PELLITH_MAX_ANSWER_BYTES)\n";

// A chain of kDecisions made a cycle (the last derives from the first), with statements of 50 MiB
// tagged as constraints on four decisions near its start.
Status MakeCycle(const std::string& path) {
  auto gen = ChildProcess::Spawn(
      {PELLITH_GEN_DB_BIN, "--out", path, "--shape", "chain", "--decisions", std::to_string(kDecisions), "--force"});
  if (!gen) return std::unexpected(gen.error());
  if (gen->WaitExit(120s) != 0) return Fail("pellith-gen-db failed: " + gen->StderrText());
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return Fail("open " + path);
  const std::string sql = fmt::format(
      "INSERT INTO edges VALUES ('dr-000001', 'dr-{:06}');"
      "UPDATE decisions SET statement = hex(zeroblob(26214400)), tags = '[\"constraint\"]' "
      "WHERE id IN ('dr-000001', 'dr-000010', 'dr-001000', 'dr-050000');",
      kDecisions);
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(std::string("update: ") + sqlite3_errmsg(db.get()));
  }
  return Ok();
}

struct Answer {
  std::string status;
  std::string body;
};

// One bundle on a connection of its own, its whole answer read.
Answer Ask(std::uint16_t port, const std::string& body) {
  Answer answer;
  auto conn = RawConnection::Connect(port);
  if (!conn) return answer;
  const std::string request =
      fmt::format("POST /decision/bundle HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                  body.size(), body);
  if (!conn->Send(request)) return answer;
  std::string got;
  conn->ReadUntilClosed(got, 120s);
  const auto headEnd = got.find("\r\n\r\n");
  if (headEnd == std::string::npos) return answer;
  answer.status = got.substr(9, 3);
  answer.body = got.substr(headEnd + 4);
  return answer;
}

TEST(BundleBudgetMemory, FourOfTheLargestBundlesAtOnceStayUnderAGibibyte) {
  TempDb db("cycle.db");
  ASSERT_TRUE(MakeCycle(db.Path()));
  auto service = ServiceProcess::Start({.dbPath = db.Path()});
  ASSERT_TRUE(service) << service.error().message;
  const pid_t pid = service->Process().Pid();

  Figures figures("bundle_budget_memory");
  figures.Set("decisions", std::int64_t{kDecisions});
  figures.Set("rss_start_kib", RssKiB(pid));
  struct Mix {
    std::string name;
    std::vector<std::string> starts;
    std::string maxHops;
    const std::string& reason;
  };
  const Mix mixes[] = {
      // Every walk meets three or four of the 50 MiB statements before it is stopped.
      {"endless", {"dr-000001", "dr-000002", "dr-000003", "dr-000004"}, "4611686018427387904", kDecisionsReason},
      // 99,999 decisions each: inside the decisions, their timelines built, their answers refused.
      {"inside", {"dr-200001", "dr-300001", "dr-400001", "dr-500001"}, "99998", kBytesReason},
  };
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    PeakRss peak(pid);
    const auto started = std::chrono::steady_clock::now();
    std::vector<Answer> answers(mix.starts.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < mix.starts.size(); ++i) {
      clients.emplace_back([&, i] {
        answers[i] = Ask(service->Port(), fmt::format(R"({{"start_id":"{}","max_hops":{},"top_k":1000000000}})",
                                                      mix.starts[i], mix.maxHops));
      });
    }
    for (std::thread& t : clients) t.join();
    const auto took = std::chrono::steady_clock::now() - started;
    const std::int64_t peakKiB = peak.Stop();
    std::this_thread::sleep_for(2s);  // past the service's trim interval
    figures.Set(mix.name + "_rss_peak_kib", peakKiB);
    figures.Set(mix.name + "_rss_after_kib", RssKiB(pid));
    figures.Set(mix.name + "_ms",
                static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    for (const Answer& a : answers) {
      EXPECT_EQ(a.status, "503");
      EXPECT_EQ(a.body, mix.reason);
    }
    EXPECT_LT(peakKiB, kGiBInKiB);
  }
  // Still serving: a small bundle of the same graph.
  const Answer small = Ask(service->Port(), R"({"start_id":"dr-000100","max_hops":3,"top_k":10})");
  EXPECT_EQ(small.status, "200");
}

}  // namespace
}  // namespace pellith::test
