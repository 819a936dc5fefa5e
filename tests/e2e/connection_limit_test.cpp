// The connection limit through the real binary, started under a small open-files limit: past
// PELLITH_MAX_CONNECTIONS (derived from that limit) new connections are closed at once, while the
// admin listener answers and bundles on connections already open answer 200; once idle ones close,
// new ones are served. And a start whose workers cannot open their store connection fails as the
// store's own open does.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_socket.h"
#include "e2e/service_probes.h"
#include "support/http_client.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBundle = R"({"start_id":"S"})";
constexpr unsigned kOpenFiles = 400;

template <typename Predicate>
bool WaitUntil(Predicate predicate) {
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ConnectionLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.CreateDecisionTables(true);
    db_.InsertDecision("S", "Start", "active", "null", "null", "2024-05-01 10:00:00");
  }

  TempDb db_;
};

TEST_F(ConnectionLimitTest, PastTheLimitNewConnectionsCloseWhileOpenOnesAndTheAdminAreServed) {
  std::uint16_t adminPort = 0;
  auto service = StartWithAdmin({.dbPath = db_.Path(), .openFiles = kOpenFiles}, adminPort);
  ASSERT_TRUE(service) << service.error().message;
  const auto limit = AdminMetric(adminPort, "pellith_http_max_connections");
  ASSERT_TRUE(limit);
  // The open-files limit less the reserve, which leaves the service a good share.
  ASSERT_GE(*limit, 16.0);
  ASSERT_LT(*limit, static_cast<double>(kOpenFiles));
  const auto max = static_cast<int>(*limit);

  auto served = service->Connect();
  ASSERT_TRUE(served) << served.error().message;
  auto first = served->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->status, 200);

  // Idle connections up to the limit, then twenty more.
  std::vector<RawSocket> idle;
  for (int i = 1; i < max; ++i) {
    idle.push_back(RawSocket::Connect(service->Port()));
    ASSERT_TRUE(idle.back().IsOpen()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return AdminMetric(adminPort, "pellith_http_open_connections") == max; }));
  std::vector<RawSocket> past;
  for (int i = 0; i < 20; ++i) past.push_back(RawSocket::Connect(service->Port()));
  for (RawSocket& socket : past) {
    socket.ReadFor(5s);
    EXPECT_TRUE(socket.PeerClosed());
    EXPECT_EQ(socket.Received(), "");
  }
  EXPECT_EQ(AdminMetric(adminPort, "pellith_http_connections_refused_total"), 20.0);
  EXPECT_TRUE(service->Process().WaitForStderr("the most allowed (PELLITH_MAX_CONNECTIONS): closed", 5s));

  // The admin listener keeps its own descriptors; the open connection is served.
  auto health = HttpClient::Connect("127.0.0.1", adminPort);
  ASSERT_TRUE(health) << health.error().message;
  auto healthz = health->Request("GET", "/healthz");
  ASSERT_TRUE(healthz) << healthz.error().message;
  EXPECT_EQ(healthz->status, 200);
  for (int i = 0; i < 50; ++i) {
    auto reply = served->Request("POST", "/decision/bundle", kBundle);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  // Ten idle ones go: new connections are served again.
  idle.resize(idle.size() - 10);
  ASSERT_TRUE(WaitUntil([&] { return AdminMetric(adminPort, "pellith_http_open_connections") == max - 10; }));
  for (int i = 0; i < 5; ++i) {
    auto reply = service->Request("POST", "/decision/bundle", kBundle);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
}

TEST_F(ConnectionLimitTest, AStartWhoseWorkersCannotOpenTheStoreFailsAsTheStoresOpenDoes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime reads /proc for every thread it starts: with no descriptor left, the
  // service's threads fail inside it before the store is reached.
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own to start a thread";
#endif
  // The smallest open-files limits at which the service starts: at some, its first open of the
  // store succeeds and a worker's does not. The service must then fail its start with the store's
  // message, not serve with a worker that has no connection.
  bool seen = false;
  for (unsigned files = 8; files < 200 && !seen; ++files) {
    auto service = ServiceProcess::Start({.dbPath = db_.Path(), .waitUntilServing = false, .openFiles = files});
    ASSERT_TRUE(service) << service.error().message;
    ChildProcess& process = service->Process();
    const bool serving = process.WaitForStderr("Listening for the API", 3s);
    const std::optional<int> code = process.WaitExit(serving ? 0ms : 5s);
    if (serving) break;
    ASSERT_TRUE(code) << "neither served nor ended under " << files << " open files";
    const std::string out = process.StdoutText();
    const std::string err = process.StderrText();
    if (out.find("SQLite store initialized successfully.") == std::string::npos) continue;
    if (err.find("Failed to initialize sqlite store: unable to open database file: too many open files") ==
        std::string::npos) {
      continue;
    }
    EXPECT_EQ(*code, 1) << err;
    EXPECT_EQ(err.find("Listening"), std::string::npos) << err;
    seen = true;
  }
  EXPECT_TRUE(seen) << "no limit met a worker that could not open the store";
}

TEST_F(ConnectionLimitTest, AStartUnderATinyOpenFilesLimitEndsWithALineNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own to start a thread";
#endif
  // Too few descriptors for the store, the I/O loops or the listener: each start ends with status
  // 1 and a line that says what failed.
  for (unsigned files = 4; files <= 24; ++files) {
    auto service = ServiceProcess::Start({.dbPath = db_.Path(), .waitUntilServing = false, .openFiles = files});
    ASSERT_TRUE(service) << service.error().message;
    ChildProcess& process = service->Process();
    if (process.WaitForStderr("Listening for the API", 3s)) break;
    const std::optional<int> code = process.WaitExit(5s);
    ASSERT_TRUE(code) << "neither served nor ended under " << files << " open files";
    const std::string err = process.StderrText();
    EXPECT_EQ(*code, 1) << files << " open files: " << err;
    EXPECT_NE(err.find("Failed to"), std::string::npos) << files << " open files: " << err;
  }
}

}  // namespace
}  // namespace pellith::test
