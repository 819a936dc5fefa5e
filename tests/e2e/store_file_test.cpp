// The service binary while another program holds a lock on its database file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "storage/sqlite_handle.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRequest = R"({"start_id":"S","max_hops":2,"top_k":10})";

// A small graph (S derives from A and B, A from C) whose statements all end in `version`.
void FillGraph(const std::string& path, const std::string& version) {
  std::filesystem::remove(path);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  SqliteDb db(raw);
  std::string sql =
      "BEGIN;"
      "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
      "tags TEXT, timestamp TIMESTAMP);"
      "CREATE TABLE edges (source_id TEXT, target_id TEXT);";
  for (const char* id : {"S", "A", "B", "C"}) {
    sql += std::string("INSERT INTO decisions VALUES ('") + id + "', " +
           TempDb::Quote(std::string(id) + " " + version) + ", 'active', 'null', '[\"t\"]', '2024-05-01 10:00:00');";
  }
  sql += "INSERT INTO edges VALUES ('A', 'S'), ('B', 'S'), ('C', 'A'); COMMIT;";
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
}

// Bundles sent at once while another program holds the exclusive lock, none of them on a worker
// that has read the database before but one (the start-up's connection goes to the first): each
// answers 500 after one busy timeout of about 5 s. The lock is held for 8 s, so a worker that
// waited twice (opening its connection, then for the lookup) would answer 200 after it went.
TEST(StoreFileConcurrency, LockedDatabaseAnswers500AfterOneBusyTimeoutOnFreshWorkers) {
  TempDb db;
  FillGraph(db.Path(), "v1");
  auto service = ServiceProcess::Start({.dbPath = db.Path()});
  ASSERT_TRUE(service) << service.error().message;

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.Path().c_str(), &raw), SQLITE_OK);
  SqliteDb writer(raw);
  ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto lockedAt = Clock::now();

  const unsigned requests = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::future<std::pair<Result<HttpResponse>, std::int64_t>>> answers;
  for (unsigned i = 0; i < requests; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      const auto sent = Clock::now();
      auto reply = service->Request("POST", "/decision/bundle", kRequest);
      return std::pair(
          std::move(reply),
          std::int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()});
    }));
  }
  std::this_thread::sleep_until(lockedAt + 8s);
  ASSERT_EQ(sqlite3_exec(writer.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  for (auto& answer : answers) {
    auto [reply, ms] = answer.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Failed to get start node: database is locked\n");
    EXPECT_GE(ms, 4000);
    EXPECT_LT(ms, 7500);
  }
  auto after = service->Request("POST", "/decision/bundle", kRequest);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace pellith::test
