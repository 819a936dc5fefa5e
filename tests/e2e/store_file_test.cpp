// The service binary while other programs hold a lock on its database file or replace the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
void FillGraph(const TempDb& db, const std::string& version) {
  db.CreateDecisionTables();
  for (const char* id : {"S", "A", "B", "C"}) {
    db.InsertDecision(id, std::string(id) + " " + version, "active", "null", R"(["t"])", "2024-05-01 10:00:00");
  }
  db.InsertEdge("A", "S");
  db.InsertEdge("B", "S");
  db.InsertEdge("C", "A");
}

// Bundles sent at once while another program holds the exclusive lock, none of them on a worker
// that has read the database before but one (the start-up's connection goes to the first): each
// answers 500 after one busy timeout of about 5 s. The lock is held for 8 s, so a worker that
// waited twice (opening its connection, then for the lookup) would answer 200 after it went.
TEST(StoreFileConcurrency, LockedDatabaseAnswers500AfterOneBusyTimeoutOnFreshWorkers) {
  TempDb db;
  FillGraph(db, "v1");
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

// Another file renamed over the database while clients send bundles: every answer is a whole
// bundle of one file or the other, every bundle sent after the rename reads the new one, and the
// switch is logged once.
TEST(StoreFileConcurrency, DatabaseReplacedByRenameWhileBundlesRun) {
  TempDb db;
  FillGraph(db, "v1");
  auto service = ServiceProcess::Start({.dbPath = db.Path()});
  ASSERT_TRUE(service) << service.error().message;
  auto first = service->Request("POST", "/decision/bundle", kRequest);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->status, 200);
  const std::string oldBody = NormaliseBundle(first->body);
  ASSERT_NE(oldBody.find("S v1"), std::string::npos);
  std::string newBody = oldBody;
  for (std::size_t at = 0; (at = newBody.find(" v1", at)) != std::string::npos;) newBody.replace(at, 3, " v2");

  struct Answer {
    Clock::time_point sent;
    int status;
    std::string body;
  };
  constexpr int kClients = 4;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      auto client = service->Connect();
      ASSERT_TRUE(client) << client.error().message;
      for (int n = 0; n < 100'000 && !stop.load(); ++n) {
        const auto sent = Clock::now();
        auto reply = client->Request("POST", "/decision/bundle", kRequest);
        std::lock_guard lock(mu);
        answers.push_back(reply ? Answer{sent, reply->status, NormaliseBundle(reply->body)}
                                : Answer{sent, 0, reply.error().message});
        if (!reply) return;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  TempDb next("next.db");
  FillGraph(next, "v2");
  ASSERT_EQ(std::rename(next.Path().c_str(), db.Path().c_str()), 0);
  const auto renamedAt = Clock::now();
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : clients) t.join();

  int before = 0;
  int after = 0;
  int wrong = 0;
  std::string firstWrong;
  for (const auto& a : answers) {
    const bool sentAfter = a.sent > renamedAt;
    const bool right = a.status == 200 && (a.body == newBody || (!sentAfter && a.body == oldBody));
    if (!right) {
      if (wrong++ == 0) firstWrong = std::to_string(a.status) + " " + a.body;
      continue;
    }
    ++(a.body == newBody ? after : before);
  }
  EXPECT_EQ(wrong, 0) << firstWrong;
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  const auto log = service->LogMessages();
  EXPECT_EQ(std::count(log.begin(), log.end(), "🔄 Database file replaced, reading the new file at " + db.Path()), 1)
      << service->Process().StderrText();
}

}  // namespace
}  // namespace pellith::test
