// What the service says at start-up about what it opened: the database (a PostgreSQL password
// masked), the listeners' addresses, and a database that lacks the tables the queries read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

int CountContaining(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

Result<HttpResponse> Healthz(std::uint16_t adminPort) {
  auto client = HttpClient::Connect("127.0.0.1", adminPort);
  if (!client) return std::unexpected(client.error());
  return client->Request("GET", "/healthz");
}

TEST(StartReport, NamesTheDatabaseAndBothListeners) {
  TempDb db;
  db.CreateDecisionTables();
  const std::uint16_t adminPort = FreeLoopbackPort();
  auto service = ServiceProcess::Start(
      {.dbPath = db.Path(), .extraEnv = {{"PELLITH_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)}}});
  ASSERT_TRUE(service) << service.error().message;
  const auto lines = service->LogMessages();
  EXPECT_EQ(lines.front(), "✅ Using the SQLite decision database " + db.Path());
  EXPECT_EQ(lines.back(), "✅ Listening for the API on all interfaces, port " + std::to_string(service->Port()) +
                              "; for health and metrics on 127.0.0.1:" + std::to_string(adminPort));
  EXPECT_EQ(CountContaining(lines, "⚠️"), 2) << "only the bus is away, and the API is open beyond loopback";
}

TEST(StartReport, ABindAddressIsShownAsGiven) {
  TempDb db;
  db.CreateDecisionTables();
  auto service = ServiceProcess::Start({.dbPath = db.Path(), .extraEnv = {{"PELLITH_BIND", "127.0.0.1"}}});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->LogMessages().back(),
            "✅ Listening for the API on 127.0.0.1:" + std::to_string(service->Port()) + "; no admin listener");
}

// A mistyped path in a writable directory makes an empty database: the start says so once, and
// /healthz answers 503 naming the table until the tables are made.
TEST(StartReport, ADatabaseWithoutTheTablesIsSaidOnceAndFailsHealthUntilItHasThem) {
  TempDb db("typo.db");
  const std::uint16_t adminPort = FreeLoopbackPort();
  auto service = ServiceProcess::Start(
      {.dbPath = db.Path(), .extraEnv = {{"PELLITH_ADMIN_ADDR", "127.0.0.1:" + std::to_string(adminPort)}}});
  ASSERT_TRUE(service) << service.error().message;
  const auto lines = service->LogMessages();
  EXPECT_EQ(CountContaining(lines, "missing table"), 1);
  EXPECT_EQ(CountContaining(lines, "⚠️ Decision database " + db.Path() +
                                       ": missing table decisions; bundles fail and /healthz answers 503 until "
                                       "it exists"),
            1);

  auto health = Healthz(adminPort);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "missing table decisions\n");

  db.Exec("CREATE TABLE decisions (id, statement, lifecycle_state, role_exposure, tags, timestamp)");
  health = Healthz(adminPort);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "missing table edges\n");

  db.Exec("CREATE TABLE edges (source_id, target_id)");
  health = Healthz(adminPort);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
}

// The PostgreSQL URI is shown with its password masked; a server that is not there does not stop the
// start, and no table check waits for it.
TEST(StartReport, APostgresPasswordIsMasked) {
  const std::string uri =
      "postgresql://pellith:s3cr3t-pw@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/decisions?connect_timeout=1";
  auto service = ServiceProcess::Start({.dbPath = uri});
  ASSERT_TRUE(service) << service.error().message;
  const std::string log = service->Process().StderrText();
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
  const auto lines = service->LogMessages();
  EXPECT_EQ(CountContaining(lines, "✅ Using the PostgreSQL decision database postgresql://pellith:***@127.0.0.1:"), 1)
      << log;
  EXPECT_EQ(CountContaining(lines, "missing table"), 0) << log;
}

}  // namespace
}  // namespace pellith::test
