// A bus that is down when the service starts, started afterwards, through the real binary: the
// service starts without it, tries again in the background, and within about one reconnect wait
// of the server coming up says it is connected and publishes the statuses of the bundles that
// follow. Those of the bundles before are not held.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_probes.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubject = "tamberlo.decision.pellith-cluster.pellith-decision-agent";
constexpr std::string_view kBundle = R"({"start_id":"S","max_hops":1,"top_k":5})";

bool Connected(const ServiceProcess& service) {
  auto reply = service.Request("GET", "/tamberlo/metrics");
  return reply && reply->body.find(R"("connected":true)") != std::string::npos;
}

TEST(LateBusTest, ABusStartedAfterTheServiceGetsItsStatuses) {
  TempDb db;
  db.CreateDecisionTables(true);
  db.InsertDecision("S", "Start", "active", "null", "null", "2024-05-01 10:00:00");
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  ASSERT_TRUE(nats->Stop());

  auto service = ServiceProcess::Start({.dbPath = db.Path(), .natsURL = nats->Url()});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().StdoutText(), ServiceBanner(service->Port(), false));
  // A bundle while the bus is down: answered, its statuses published nowhere and held for nobody.
  auto early = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(early && early->status == 200);
  EXPECT_FALSE(Connected(*service));

  ASSERT_TRUE(nats->Restart());
  const auto up = Clock::now();
  auto sub = BusSubscriber::Connect(nats->Url(), kSubject);
  ASSERT_TRUE(sub) << sub.error().message;
  while (!Connected(*service) && Clock::now() - up < 20s) std::this_thread::sleep_for(20ms);
  const auto connectedAfter = Clock::now() - up;
  ASSERT_TRUE(Connected(*service));
  // One reconnect wait (2 s and a jitter below 100 ms) at most; loosely bounded.
  EXPECT_LT(connectedAfter, 6s);

  auto late = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(late && late->status == 200);
  std::vector<std::string> phases;
  std::string operation;
  while (auto message = (*sub)->Next(3s)) {
    const auto& p = message->payload;
    const auto id = p.find(R"("operation_id":")");
    const auto phase = p.find(R"("phase":")");
    ASSERT_NE(id, std::string::npos);
    ASSERT_NE(phase, std::string::npos);
    const std::string thisOperation = p.substr(id + 16, p.find('"', id + 16) - id - 16);
    if (operation.empty()) operation = thisOperation;
    EXPECT_EQ(thisOperation, operation) << "a status of the bundle before the bus was there";
    phases.push_back(p.substr(phase + 9, p.find('"', phase + 9) - phase - 9));
    if (phases.back() == "completed") break;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "traversing", "scoring", "summarizing", "completed"}));

  // The log is written by a thread of its own: its connected line may trail the statuses.
  EXPECT_TRUE(service->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid (2 bpm)", 5s));
  const auto messages = service->LogMessages();
  // From the bus's first line on (the database's line comes before it).
  const auto first = std::find_if(messages.begin(), messages.end(),
                                  [](const std::string& m) { return m.starts_with("🥁 Connecting to TAMBERLO"); });
  const std::vector<std::string> head(first, first + std::min<std::ptrdiff_t>(4, messages.end() - first));
  EXPECT_EQ(head, (std::vector<std::string>{
                      "🥁 Connecting to TAMBERLO infrastructure at " + nats->Url(),
                      "⚠️ Failed to connect to TAMBERLO: failed to connect to NATS: nats: no servers available for "
                      "connection",
                      "🔄 Continuing without TAMBERLO integration...",
                      "🔄 Trying TAMBERLO again in the background, about every 2 s, up to 60 times per server",
                  }));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "✅ Connected to TAMBERLO tempo grid (2 bpm)"), 1);
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  EXPECT_EQ(service->LogMessages().back(), "🔌 Disconnected from TAMBERLO infrastructure");
  PrintFigures("LateBus.StartedAfterTheService",
               fmt::format("connected_after_server_up_ms={} statuses_of_later_bundle={} statuses_of_earlier_bundle=0",
                           Millis(connectedAfter), phases.size()));
}

// A URL that is not one stops the start at once, its secret masked.
TEST(LateBusTest, ABusUrlThatIsNotOneStopsTheStart) {
  TempDb db;
  db.CreateDecisionTables();
  auto service = ServiceProcess::Start(
      {.dbPath = db.Path(), .natsURL = "nats://agent:s3cr3t@bus example:4222", .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), "");
  EXPECT_EQ(service->LogMessages(),
            std::vector<std::string>{"Invalid TAMBERLO_NATS_URL \"nats://***@bus example:4222\": want nats:// or "
                                     "tls:// URLs with a host and an optional port, separated by commas"});
}

}  // namespace
}  // namespace pellith::test
