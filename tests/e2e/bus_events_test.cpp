// The bus going away, coming back, being given up and stalling, seen through the real service binary:
// its log lines, its reconnect budget (TAMBERLO_NATS_MAX_RECONNECT), its answers and its shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/sqlite_fixture.h"
#include "support/stalling_nats_server.h"
#include "support/tcp_proxy.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr const char* kSubject = "tamberlo.decision.pellith-cluster.pellith-decision-agent";
constexpr const char* kRequest = R"({"start_id":"S","query":"why?","role":"architect","max_hops":2,"top_k":10})";
const std::string kLost =
    "⚠️ Lost connection to TAMBERLO infrastructure: the server closed the connection or stopped answering";
const std::string kLostToStall =
    "⚠️ Lost connection to TAMBERLO infrastructure: writes to the server made no progress for 2s";
const std::string kGaveUp =
    "⚠️ Gave up reconnecting to TAMBERLO infrastructure: statuses are no longer published until a restart";
const std::string kReconnectedAt = "✅ Reconnected to TAMBERLO infrastructure at ";
const std::string kDisconnected = "🔌 Disconnected from TAMBERLO infrastructure";

void FillSmallGraph(const TempDb& db) {
  db.CreateDecisionTables();
  db.InsertDecision("S", "Adopt SQLite", "active", "null", R"(["architecture"])", "2024-05-01 10:00:00");
  db.InsertDecision("A", "Stay read-only", "pending", "null", R"(["constraint"])", "2024-04-01 09:00:00");
  db.InsertDecision("B", "Ship one binary", "completed", "null", "[]", "2024-04-02 09:00:00");
  db.InsertEdge("A", "S");
  db.InsertEdge("B", "A");
}

std::int64_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) { return Count(lines, line) > 0; }

std::string Dump(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.starts_with("📡") || l.starts_with("🔄 Updated") || l.starts_with("📊") || l.starts_with("✅ Completed")) {
      continue;
    }
    out += l + "\n";
  }
  return out;
}

bool MetricsSayConnected(const ServiceProcess& service, bool connected) {
  auto reply = service.Request("GET", "/tamberlo/metrics");
  return reply && reply->status == 200 &&
         reply->body.find(connected ? R"("connected":true)" : R"("connected":false)") != std::string::npos;
}

class BusEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { FillSmallGraph(db_); }
  TempDb db_;
};

// The server is stopped and started again. The loss and the return are logged once each (the URL's
// password masked); a bundle made while the bus was away is answered and its statuses, held by the
// client, arrive after the reconnection. The shutdown logs nothing of the client's closing events, so
// its last line is the disconnect line. The service reaches the server through a gated relay so that
// the test's subscriber is in place before the held statuses are replayed.
TEST_F(BusEventsTest, LossAndReturnAreLoggedAndHeldStatusesDelivered) {
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto proxy = TcpProxy::Start(nats->Port());
  ASSERT_TRUE(proxy) << proxy.error().message;
  const std::string hostPort = "127.0.0.1:" + std::to_string((*proxy)->Port());
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = "nats://agent:s3cr3t-pass@" + hostPort});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));

  (*proxy)->SetOpen(false);
  ASSERT_TRUE(nats->Stop());
  ASSERT_TRUE(service->Process().WaitForStderr(kLost, 15s)) << service->Process().StderrText();
  EXPECT_TRUE(MetricsSayConnected(*service, false));
  auto during = service->Request("POST", "/decision/bundle", kRequest);
  ASSERT_TRUE(during) << during.error().message;
  EXPECT_EQ(during->status, 200);

  ASSERT_TRUE(nats->Restart());
  auto subscriber = BusSubscriber::Connect(nats->Url(), kSubject);
  ASSERT_TRUE(subscriber) << subscriber.error().message;
  (*proxy)->SetOpen(true);
  const std::string reconnected = kReconnectedAt + "nats://***@" + hostPort;
  ASSERT_TRUE(service->Process().WaitForStderr(reconnected, 15s)) << service->Process().StderrText();
  EXPECT_TRUE(MetricsSayConnected(*service, true));

  std::vector<std::string> phases;
  for (int i = 0; i < 5; ++i) {
    auto message = (*subscriber)->Next(10s);
    if (!message) break;
    const std::string payload = NormaliseStatus(message->payload);
    const auto at = payload.find(R"("phase":")");
    phases.push_back(at == std::string::npos ? payload : payload.substr(at + 9, payload.find('"', at + 9) - at - 9));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "traversing", "scoring", "summarizing", "completed"}));

  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  const auto messages = service->LogMessages();
  EXPECT_EQ(Count(messages, kLost), 1) << Dump(messages);
  EXPECT_EQ(Count(messages, reconnected), 1) << Dump(messages);
  EXPECT_FALSE(Contains(messages, kGaveUp));
  EXPECT_EQ(service->Process().StderrText().find("s3cr3t"), std::string::npos);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kDisconnected);
  // Held statuses went out: nothing failed to publish.
  EXPECT_EQ(service->Process().StderrText().find("Failed to emit"), std::string::npos);
}

struct BudgetCase {
  const char* name;
  const char* maxReconnect;
  bool givesUp;
  friend std::ostream& operator<<(std::ostream& out, const BudgetCase& c) { return out << c.name; }
};

class ReconnectBudgetTest : public BusEventsTest, public ::testing::WithParamInterface<BudgetCase> {};

// The same outage, 8 s, is longer than two attempts (about 2 s apart) allow: with a budget of 2 the
// client gives up, says so once, and stays away after the server is back; with -1 it never gives up
// and comes back. Bundles are answered throughout.
TEST_P(ReconnectBudgetTest, OutageLongerThanTheBudget) {
  const BudgetCase& c = GetParam();
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  auto service = ServiceProcess::Start(
      {.dbPath = db_.Path(), .natsURL = nats->Url(), .extraEnv = {{"TAMBERLO_NATS_MAX_RECONNECT", c.maxReconnect}}});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));

  ASSERT_TRUE(nats->Stop());
  ASSERT_TRUE(service->Process().WaitForStderr(kLost, 15s)) << service->Process().StderrText();
  const auto outageEnd = steady_clock::now() + 8s;
  if (c.givesUp) {
    EXPECT_TRUE(service->Process().WaitForStderr(kGaveUp, 15s)) << service->Process().StderrText();
  }
  std::this_thread::sleep_until(outageEnd);
  auto during = service->Request("POST", "/decision/bundle", kRequest);
  ASSERT_TRUE(during) << during.error().message;
  EXPECT_EQ(during->status, 200);
  ASSERT_TRUE(nats->Restart());

  const std::string reconnected = kReconnectedAt + nats->Url();
  if (c.givesUp) {
    std::this_thread::sleep_for(4s);  // two reconnect waits: time enough to come back, were it trying
    EXPECT_TRUE(MetricsSayConnected(*service, false));
  } else {
    EXPECT_TRUE(service->Process().WaitForStderr(reconnected, 15s)) << service->Process().StderrText();
    EXPECT_TRUE(MetricsSayConnected(*service, true));
  }
  auto after = service->Request("POST", "/decision/bundle", kRequest);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);

  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(10s), 0);
  const auto messages = service->LogMessages();
  EXPECT_EQ(Count(messages, kLost), 1) << Dump(messages);
  EXPECT_EQ(Count(messages, kGaveUp), c.givesUp ? 1 : 0) << Dump(messages);
  EXPECT_EQ(Count(messages, reconnected), c.givesUp ? 0 : 1) << Dump(messages);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kDisconnected);
}

INSTANTIATE_TEST_SUITE_P(Budgets, ReconnectBudgetTest,
                         ::testing::Values(BudgetCase{"TwoAttemptsGiveUp", "2", true},
                                           BudgetCase{"MinusOneNeverGivesUp", "-1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A value that is not a reconnect budget stops the start before anything else happens: one log line
// saying what is wanted, nothing on standard output, exit status 1.
TEST_F(BusEventsTest, BadReconnectBudgetStopsTheStart) {
  for (const char* value : {"abc", "1.5", "-2", "60 "}) {
    auto service = ServiceProcess::Start(
        {.dbPath = db_.Path(), .extraEnv = {{"TAMBERLO_NATS_MAX_RECONNECT", value}}, .waitUntilServing = false});
    ASSERT_TRUE(service) << service.error().message;
    EXPECT_EQ(service->Process().WaitExit(10s), 1) << value;
    EXPECT_EQ(service->Process().StdoutText(), "") << value;
    EXPECT_EQ(service->LogMessages(),
              (std::vector<std::string>{"Invalid TAMBERLO_NATS_MAX_RECONNECT \"" + std::string(value) +
                                        "\": want a whole number of attempts from 0 up, or -1 "
                                        "to never give up"}));
  }
}

// Many clients and the bus client's own threads at once: also run under ThreadSanitizer.
class BusStallConcurrencyTest : public BusEventsTest {};

// What one client of the stall load saw of one bundle.
struct Answer {
  std::int64_t endNs = 0;
  std::int64_t latencyNs = 0;
  int status = 0;  // 0: no answer
};

std::int64_t NowNs() { return steady_clock::now().time_since_epoch().count(); }

std::int64_t Percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// A bus server that answers the handshake and then stops reading. Eight clients send bundles
// (paced 2 ms) until 6 s after the service has logged the loss (30 s at most) while a monitor reads
// /tamberlo/metrics every 100 ms. The service's writes to
// the bus stall, the client gives the connection up after its 2 s write deadline and keeps trying the
// same stalled server. Every bundle is answered, none waits much past the deadline, the metrics answer
// at once throughout, and SIGTERM ends the service with status 0 within 3 s.
TEST_F(BusStallConcurrencyTest, StalledServerLeavesBundlesMetricsAndShutdownUnharmed) {
  auto stalling = StallingNatsServer::Start();
  ASSERT_TRUE(stalling) << stalling.error().message;
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = (*stalling)->Url()});
  ASSERT_TRUE(service) << service.error().message;
  ASSERT_TRUE(service->Process().WaitForStderr("✅ Connected to TAMBERLO tempo grid", 10s));

  constexpr int kClients = 8;
  // Set to 6 s after the loss once the monitor sees it: time for the client's next attempt.
  std::atomic<std::int64_t> loadEndNs = NowNs() + std::chrono::nanoseconds(30s).count();
  std::vector<std::vector<Answer>> answers(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::optional<HttpClient> client;
      for (int i = 0; i < 100'000 && NowNs() < loadEndNs.load(); ++i) {
        if (!client) {
          auto connected = HttpClient::Connect("127.0.0.1", service->Port(), 10s);
          if (!connected) {
            answers[c].push_back({NowNs(), 0, 0});
            std::this_thread::sleep_for(100ms);
            continue;
          }
          client.emplace(std::move(*connected));
        }
        const std::int64_t start = NowNs();
        auto reply = client->Request("POST", "/decision/bundle", kRequest);
        const std::int64_t end = NowNs();
        answers[c].push_back({end, end - start, reply ? reply->status : 0});
        if (!reply) client.reset();
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // The monitor also notes when the log first shows the loss, to split the answers at it.
  std::vector<std::int64_t> metricsLatency;
  int metricsFailures = 0;
  bool metricsDisconnected = false;
  std::int64_t lostNs = 0;
  {
    auto monitor = HttpClient::Connect("127.0.0.1", service->Port(), 5s);
    ASSERT_TRUE(monitor) << monitor.error().message;
    while (NowNs() < loadEndNs.load()) {
      const std::int64_t start = NowNs();
      auto reply = monitor->Request("GET", "/tamberlo/metrics");
      metricsLatency.push_back(NowNs() - start);
      if (!reply || reply->status != 200) {
        ++metricsFailures;
        break;
      }
      if (reply->body.find(R"("connected":false)") != std::string::npos) metricsDisconnected = true;
      if (lostNs == 0 && service->Process().StderrText().find(kLostToStall) != std::string::npos) {
        lostNs = NowNs();
        loadEndNs = lostNs + std::chrono::nanoseconds(6s).count();
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  for (auto& t : threads) t.join();

  const auto stopStart = steady_clock::now();
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  const auto exitStatus = service->Process().WaitExit(10s);
  const auto exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - stopStart).count();

  std::int64_t total = 0;
  std::int64_t failed = 0;
  std::vector<std::int64_t> latencies;
  std::vector<std::int64_t> stallLatencies;
  for (const auto& perClient : answers) {
    for (const auto& a : perClient) {
      ++total;
      if (a.status != 200) ++failed;
      if (a.status == 0) continue;
      latencies.push_back(a.latencyNs);
      if (lostNs != 0 && a.endNs >= lostNs) stallLatencies.push_back(a.latencyNs);
    }
  }
  const auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };
  const std::int64_t p99 = Percentile(latencies, 0.99);
  const std::int64_t stallP99 = Percentile(stallLatencies, 0.99);
  const std::int64_t longest = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  const std::int64_t longestMetrics =
      metricsLatency.empty() ? 0 : *std::max_element(metricsLatency.begin(), metricsLatency.end());
  std::cout << "BUS_STALL answers=" << total << " failed=" << failed << " after_loss=" << stallLatencies.size()
            << " p50_ms=" << ms(Percentile(latencies, 0.5)) << " p99_ms=" << ms(p99)
            << " after_loss_p99_ms=" << ms(stallP99) << " max_ms=" << ms(longest)
            << " metrics_reads=" << metricsLatency.size() << " metrics_max_ms=" << ms(longestMetrics)
            << " server_handshakes=" << (*stalling)->Handshakes() << " exit_ms=" << exitMs << "\n";

  EXPECT_EQ(failed, 0);
  ASSERT_NE(lostNs, 0) << "the stall was never reported:\n" << Dump(service->LogMessages());
  // The stall goes on after the loss: answers keep coming, a great many of them.
  EXPECT_GT(stallLatencies.size(), 500u);
  EXPECT_LT(stallP99, std::chrono::nanoseconds(2s).count());
  // Generous windows for single waits; before the write deadline they lasted as long as the stall.
  EXPECT_LT(longest, std::chrono::nanoseconds(5s).count());
  EXPECT_EQ(metricsFailures, 0);
  EXPECT_LT(longestMetrics, std::chrono::nanoseconds(1s).count());
  EXPECT_TRUE(metricsDisconnected);
  EXPECT_GE((*stalling)->Handshakes(), 2) << "the service never tried the server again";
  EXPECT_EQ(exitStatus, 0);
  EXPECT_LT(exitMs, 3000);
  const auto messages = service->LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kDisconnected);
  EXPECT_TRUE(service->Process().StdoutText().ends_with("\n🛑 Shutting down PELLITH Decision Agent...\n"));
}

}  // namespace
}  // namespace pellith::test
