// The service binary's start-up, banner, log, exit statuses and signals, and the HTTP layer's
// answers that do not depend on the data.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/nats_server.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.CreateDecisionTables(); }
  TempDb db_;
};

TEST_F(LifecycleTest, UnreachableBusIsLoggedAndServingGoesOn) {
  const std::string natsURL = "nats://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = natsURL});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), false));
  EXPECT_EQ(
      service->LogMessages(),
      (std::vector<std::string>{
          "✅ Using the SQLite decision database " + db_.Path(),
          "🥁 Connecting to TAMBERLO infrastructure at " + natsURL,
          "⚠️ Failed to connect to TAMBERLO: failed to connect to NATS: nats: no servers available for connection",
          "🔄 Continuing without TAMBERLO integration...",
          "🔄 Trying TAMBERLO again in the background, about every 2 s, up to 60 times per server",
          "✅ Listening for the API on all interfaces, port " + std::to_string(service->Port()) + "; no admin listener",
      }));
  auto metrics = service->Request("GET", "/tamberlo/metrics");
  ASSERT_TRUE(metrics) << metrics.error().message;
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find(R"("connected":false)"), std::string::npos) << metrics->body;
}

TEST_F(LifecycleTest, StopSignalsExitZeroWithTheShutdownLine) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    auto service = ServiceProcess::Start({.dbPath = db_.Path()});
    ASSERT_TRUE(service) << service.error().message;
    ASSERT_TRUE(service->Process().Signal(signo));
    EXPECT_EQ(service->Process().WaitExit(10s), 0) << "signal " << signo;
    EXPECT_EQ(service->Process().StdoutText(),
              ServiceBanner(service->Port(), false) + "\n🛑 Shutting down PELLITH Decision Agent...\n");
    // Without a bus connection there is nothing to disconnect.
    EXPECT_EQ(service->Process().StderrText().find("🔌"), std::string::npos);
  }
}

TEST_F(LifecycleTest, ConnectedBusIsClosedAtShutdown) {
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = nats->Url()});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), true));
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  EXPECT_EQ(service->LogMessages(), (std::vector<std::string>{
                                        "✅ Using the SQLite decision database " + db_.Path(),
                                        "🥁 Connecting to TAMBERLO infrastructure at " + nats->Url(),
                                        "✅ Connected to TAMBERLO tempo grid (2 bpm)",
                                        "✅ Listening for the API on all interfaces, port " +
                                            std::to_string(service->Port()) + "; no admin listener",
                                        "🔌 Disconnected from TAMBERLO infrastructure",
                                    }));
}

TEST_F(LifecycleTest, BusPasswordIsMaskedInTheLog) {
  const std::uint16_t port = FreeLoopbackPort();
  auto service = ServiceProcess::Start(
      {.dbPath = db_.Path(), .natsURL = "nats://agent:s3cr3t-pass@127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(service) << service.error().message;
  const std::string log = service->Process().StderrText();
  EXPECT_EQ(log.find("s3cr3t-pass"), std::string::npos) << log;
  EXPECT_NE(log.find("Connecting to TAMBERLO infrastructure at nats://***@127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("agent"), std::string::npos) << log;
}

TEST_F(LifecycleTest, StoreThatCannotOpenExitsOne) {
  auto service = ServiceProcess::Start({.dbPath = db_.Dir() + "/missing-dir/x.db", .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), "");
  const auto messages = service->LogMessages();
  ASSERT_EQ(messages.size(), 1u) << service->Process().StderrText();
  EXPECT_EQ(messages[0].rfind("Failed to initialize sqlite store: ", 0), 0u) << messages[0];
}

TEST_F(LifecycleTest, PortInUseExitsOneAfterTheBanner) {
  auto first = ServiceProcess::Start({.dbPath = db_.Path()});
  ASSERT_TRUE(first) << first.error().message;
  const std::string port = std::to_string(first->Port());
  auto second = ServiceProcess::Start({.dbPath = db_.Path(), .port = port, .waitUntilServing = false});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->Process().WaitExit(10s), 1);
  EXPECT_EQ(second->Process().StdoutText(), ServiceBanner(first->Port(), false));
  const auto messages = second->LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Failed to start server: listen tcp :" + port + ": bind: address already in use");
}

// Found before the store and the bus are tried, not by the listener after the banner.
TEST_F(LifecycleTest, InvalidPortExitsOne) {
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .port = "http", .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), "");
  EXPECT_EQ(service->LogMessages(),
            std::vector<std::string>{"Invalid PELLITH_PORT \"http\": want a port number from 0 to 65535"});
}

TEST_F(LifecycleTest, EmptyPortListensOn8080) {
  if (LoopbackPortAccepts(8080)) GTEST_SKIP() << "port 8080 is taken on this machine";
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .port = ""});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Port(), 8080);
  EXPECT_NE(service->Process().StdoutText().find("on port 8080..."), std::string::npos);
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;      // nullptr: not checked
  const char* location;  // nullptr: no Location header
  friend std::ostream& operator<<(std::ostream& out, const RouteCase& c) { return out << c.name; }
};

class RoutingTest : public LifecycleTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingTest, Answers) {
  auto service = ServiceProcess::Start({.dbPath = db_.Path()});
  ASSERT_TRUE(service) << service.error().message;
  const auto& c = GetParam();
  auto reply = service->Request(c.method, c.target);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, c.status);
  if (c.body != nullptr) {
    EXPECT_EQ(reply->body, c.body);
  }
  if (c.location != nullptr) {
    EXPECT_EQ(reply->Header("Location"), c.location);
  } else {
    EXPECT_FALSE(reply->HasHeader("Location"));
  }
  if (c.status == 404 || c.status == 405) {
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RoutingTest,
    ::testing::Values(RouteCase{"Root", "GET", "/", 404, "404 page not found\n", nullptr},
                      RouteCase{"Unknown", "GET", "/nope", 404, "404 page not found\n", nullptr},
                      RouteCase{"BelowRoute", "GET", "/decision/bundle/extra", 404, "404 page not found\n", nullptr},
                      RouteCase{"TrailingSlash", "POST", "/decision/bundle/", 404, "404 page not found\n", nullptr},
                      RouteCase{"GetBundle", "GET", "/decision/bundle", 405, "Only POST method is allowed\n", nullptr},
                      RouteCase{"DoubleSlash", "POST", "/decision//bundle", 301, nullptr, "/decision/bundle"},
                      RouteCase{"DotSegment", "GET", "/tamberlo/./metrics?x=1", 301, nullptr, "/tamberlo/metrics?x=1"},
                      RouteCase{"DotDot", "GET", "/decision/../tamberlo/operations", 301, nullptr,
                                "/tamberlo/operations"},
                      RouteCase{"Operations", "GET", "/tamberlo/operations", 200, "null\n", nullptr},
                      RouteCase{"MetricsByPost", "POST", "/tamberlo/metrics", 200, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellith::test
