// A writer beside the real service: on a rollback-journal database that the service reads under
// steady load from many connections, another program's writes get the lock within the writer's own
// busy timeout, and every bundle is still answered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_fixture.h"
#include "storage/sqlite_handle.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kInserts = 10;
constexpr int kWriterTimeoutMs = 5000;

TEST(WriterTurn, WritesGetInUnderSteadyLoad) {
  TempDb db("unindexed.db");
  // Without an index every ancestor lookup scans the edges, so each bundle holds its read a while
  // and the reads of the clients overlap all the time.
  auto gen = ChildProcess::Spawn({PELLITH_GEN_DB_BIN, "--out", db.Path(), "--shape", "dag", "--decisions", "20000",
                                  "--ancestors", "3", "--seed", "5", "--no-index", "--force"});
  ASSERT_TRUE(gen) << gen.error().message;
  ASSERT_EQ(gen->WaitExit(60s), 0) << gen->StderrText();
  db.Exec("CREATE TABLE writes (n INTEGER)");
  auto service = ServiceProcess::Start({.dbPath = db.Path()});
  ASSERT_TRUE(service) << service.error().message;

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::string> problems(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = service->Connect();
      if (!client) {
        problems[c] = client.error().message;
        return;
      }
      for (int i = 0; !stop.load(); ++i) {
        const std::string body =
            fmt::format(R"({{"start_id":"dr-{:06}","max_hops":3,"top_k":10}})", 1 + (c * 997 + i * 31) % 20000);
        auto reply = client->Request("POST", "/decision/bundle", body);
        if (!reply || reply->status != 200) {
          problems[c] = reply ? fmt::format("{} {}", reply->status, reply->body) : reply.error().message;
          return;
        }
        answered.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(500ms);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.Path().c_str(), &raw), SQLITE_OK);
  SqliteDb writer(raw);
  sqlite3_busy_timeout(writer.get(), kWriterTimeoutMs);
  std::vector<std::string> failures;
  Clock::duration longest{};
  for (int i = 0; i < kInserts; ++i) {
    const auto started = Clock::now();
    const std::string sql = fmt::format("INSERT INTO writes VALUES ({})", i);
    if (sqlite3_exec(writer.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      failures.push_back(sqlite3_errmsg(writer.get()));
    }
    longest = std::max(longest, Clock::now() - started);
    std::this_thread::sleep_for(20ms);
  }
  const int answeredMeanwhile = answered.load();
  stop = true;
  for (std::thread& t : clients) t.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kInserts << " writes failed: " << failures.front();
  EXPECT_LT(longest, std::chrono::milliseconds(kWriterTimeoutMs));
  EXPECT_GT(answeredMeanwhile, kClients);
  for (const std::string& problem : problems) EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace pellith::test
