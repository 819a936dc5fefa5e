// The bundle budget through the real binary: a walk that would reach more decisions, or an answer
// that would take more bytes, than the settings allow is answered 503 naming the setting, its
// operation completes as failed, and the service goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

// dr-000001 <- dr-000002 <- ... <- dr-005000 <- dr-000001: a cycle, every decision a constraint.
void FillCycle(const TempDb& db) {
  db.CreateDecisionTables(true);
  db.Exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
    INSERT INTO decisions SELECT printf('dr-%06d', i), 'statement of ' || i, 'active', 'null', '["constraint"]',
                                 '2024-05-01 10:00:00' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
    INSERT INTO edges SELECT printf('dr-%06d', i % 5000 + 1), printf('dr-%06d', i) FROM n;)");
}

std::string Request(const std::string& maxHops, const std::string& topK) {
  return R"({"start_id":"dr-000001","max_hops":)" + maxHops + R"(,"top_k":)" + topK + "}";
}

// How many operations the log shows completed with `success`, once it shows `expected` of them
// (the log is written by a thread of its own) or after 5 s.
int Completions(const ServiceProcess& service, bool success, int expected) {
  const std::regex completed(std::string(R"(^✅ Completed decision bundle-\d+ - Success: )") +
                             (success ? "true" : "false"));
  int count = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    count = 0;
    for (const std::string& line : service.LogMessages()) count += std::regex_search(line, completed) ? 1 : 0;
    if (count >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

class BundleBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { FillCycle(db_); }
  TempDb db_{"cycle.db"};
};

TEST_F(BundleBudgetTest, AWalkPastItsDecisionsAnswers503) {
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .extraEnv = {{"PELLITH_MAX_WALK_DECISIONS", "1000"}}});
  ASSERT_TRUE(service) << service.error().message;
  auto endless = service->Request("POST", "/decision/bundle", Request("4611686018427387904", "1000000000"));
  ASSERT_TRUE(endless) << endless.error().message;
  EXPECT_EQ(endless->status, 503);
  EXPECT_EQ(endless->body,
            "Bundle over budget: the walk reaches more than 1000 decisions (PELLITH_MAX_WALK_DECISIONS)\n");
  // Exactly the budget is still a bundle.
  auto inside = service->Request("POST", "/decision/bundle", Request("999", "5"));
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(inside->status, 200) << inside->body;
  EXPECT_NE(inside->body.find("found 5 related decisions through 999-hop traversal"), std::string::npos);
  EXPECT_EQ(Completions(*service, false, 1), 1);
  EXPECT_EQ(Completions(*service, true, 1), 1);
  auto ops = service->Request("GET", "/tamberlo/operations");
  ASSERT_TRUE(ops) << ops.error().message;
  EXPECT_EQ(ops->body, "null\n");
}

TEST_F(BundleBudgetTest, AnAnswerPastItsBytesAnswers503) {
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .extraEnv = {{"PELLITH_MAX_ANSWER_BYTES", "20000"}}});
  ASSERT_TRUE(service) << service.error().message;
  auto small = service->Request("POST", "/decision/bundle", Request("20", "20"));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->status, 200) << small->body;
  EXPECT_LE(small->body.size(), 20001u);
  // A hundred decisions quoted twice each (timeline and constraints) take some 30 KB.
  auto large = service->Request("POST", "/decision/bundle", Request("100", "1000"));
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_EQ(large->status, 503);
  EXPECT_EQ(large->body, "Bundle over budget: the answer takes more than 20000 bytes (PELLITH_MAX_ANSWER_BYTES)\n");
  // The timeline alone is past the bytes: refused before it is built.
  auto huge = service->Request("POST", "/decision/bundle", Request("4611686018427387904", "1000000000"));
  ASSERT_TRUE(huge) << huge.error().message;
  EXPECT_EQ(huge->status, 503);
  EXPECT_EQ(huge->body, large->body);
  EXPECT_EQ(Completions(*service, false, 2), 2);
  EXPECT_EQ(Completions(*service, true, 1), 1);
}

}  // namespace
}  // namespace pellith::test
