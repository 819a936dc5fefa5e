#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/records.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/stderr_capture.h"
#include "support/tcp_proxy.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using json::Object;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kMessageWait = milliseconds(5000);
constexpr auto kStateWait = seconds(20);

// The exact status text: members in order, metadata left out when `metadata` is empty.
std::string StatusJson(std::string_view id, std::string_view phase, std::uint64_t beat, std::int64_t estimated,
                       std::string_view timestamp, std::string_view metadata = "") {
  std::string s = R"({"cluster_id":"pellith-cluster","agent_id":"pellith-decision-agent","operation_id":")";
  s.append(id);
  s.append(R"(","operation_type":"bundle_generation","phase":")");
  s.append(phase);
  s.append(R"(","beat":)");
  s.append(std::to_string(beat));
  s.append(R"(,"estimated_beats":)");
  s.append(std::to_string(estimated));
  s.append(R"(,"timestamp":")");
  s.append(timestamp);
  s.append("\"");
  if (!metadata.empty()) {
    s.append(R"(,"metadata":)");
    s.append(metadata);
  }
  s.append("}");
  return s;
}

bool AnyLineStartsWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Polls the tracker's connection state until it reads `wanted`, for a bounded time.
bool WaitConnected(const TamberloIntegration& tracker, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  while (tracker.Connected() != wanted) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::vector<std::string> Payloads(BusSubscriber& sub, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto msg = sub.Next(kMessageWait);
    if (!msg) break;
    out.push_back(msg->payload);
  }
  return out;
}

class BusConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = NatsServer::Start();
    ASSERT_TRUE(started) << started.error().message;
    server_.emplace(std::move(*started));
  }

  std::unique_ptr<BusSubscriber> Subscribe() {
    auto sub = BusSubscriber::Connect(server_->Url(), kSubject);
    EXPECT_TRUE(sub) << sub.error().message;
    return sub ? std::move(*sub) : nullptr;
  }

  // A tracker on the test's clock, connected to the test's server (its connect lines dropped).
  std::unique_ptr<TamberloIntegration> ConnectedTracker() {
    auto tracker = NewTracker(time_);
    StderrCapture quiet;
    EXPECT_TRUE(tracker->Connect(server_->Url()));
    return tracker;
  }

  // Asserts that nothing reached the subject before a marker the test publishes itself.
  void ExpectNothingBeforeSentinel(BusSubscriber& sub) {
    ASSERT_TRUE(sub.Publish("sentinel"));
    auto msg = sub.Next(kMessageWait);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->payload, "sentinel");
  }

  std::optional<NatsServer> server_;
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
};

TEST_F(BusConcurrencyTest, PhasesArriveInOrderWithExactPayloads) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = NewTracker(time_);
  {
    StderrCapture capture;
    ASSERT_TRUE(tracker->Connect(server_->Url()));
    EXPECT_EQ(capture.LogMessages(), (std::vector<std::string>{
                                         "🥁 Connecting to TAMBERLO infrastructure at " + server_->Url(),
                                         "✅ Connected to TAMBERLO tempo grid (2 bpm)",
                                     }));
  }
  Result<DecisionResult> result;
  std::vector<std::string> messages;
  {
    StderrCapture capture;
    ASSERT_TRUE(tracker->StartDecisionOperation("bundle-1", kOperationBundleGeneration, 3,
                                                Object{{"query", "why <now>?"}, {"top_k", 5}}));
    ASSERT_TRUE(tracker->UpdateDecisionPhase("bundle-1", phase::kTraversing));
    time_->Advance(seconds(45));
    ASSERT_TRUE(tracker->UpdateDecisionPhase("bundle-1", phase::kScoring));
    ASSERT_TRUE(tracker->UpdateDecisionPhase("bundle-1", phase::kSummarizing));
    result = tracker->CompleteDecisionOperation("bundle-1", true, Object{{"bundle_id", "bundle:dr-1"}});
    messages = capture.LogMessages();
  }
  ASSERT_TRUE(result) << result.error().message;

  const std::string metadata = R"({"query":"why \u003cnow\u003e?","top_k":5})";
  const std::vector<std::string> expected = {
      StatusJson("bundle-1", "started", 58541710, 3, "2025-08-26T23:35:03Z", metadata),
      StatusJson("bundle-1", "traversing", 58541710, 3, "2025-08-26T23:35:03Z", metadata),
      StatusJson("bundle-1", "scoring", 58541711, 3, "2025-08-26T23:35:48Z", metadata),
      StatusJson("bundle-1", "summarizing", 58541711, 3, "2025-08-26T23:35:48Z", metadata),
      StatusJson("bundle-1", "completed", 58541711, 3, "2025-08-26T23:35:48Z", metadata),
  };
  for (const auto& want : expected) {
    auto msg = sub->Next(kMessageWait);
    ASSERT_TRUE(msg.has_value()) << "missing " << want;
    EXPECT_EQ(msg->payload, want);
    EXPECT_EQ(msg->subject, kSubject);
    EXPECT_FALSE(msg->hasReply);
    EXPECT_FALSE(msg->hasHeaders);
  }

  EXPECT_EQ(messages, (std::vector<std::string>{
                          "📡 Emitted decision status: bundle-1 - started",
                          "📊 Started bundle_generation operation bundle-1 at beat 58541710 (estimated: 3 beats)",
                          "📡 Emitted decision status: bundle-1 - traversing",
                          "🔄 Updated decision bundle-1 to phase traversing",
                          "📡 Emitted decision status: bundle-1 - scoring",
                          "🔄 Updated decision bundle-1 to phase scoring",
                          "📡 Emitted decision status: bundle-1 - summarizing",
                          "🔄 Updated decision bundle-1 to phase summarizing",
                          "📡 Emitted decision status: bundle-1 - completed",
                          "✅ Completed decision bundle-1 - Success: true (took 1 beats, 45000ms)",
                      }));
  EXPECT_EQ(result->OperationID, "bundle-1");
  EXPECT_EQ(result->StartBeat, 58541710u);
  EXPECT_EQ(result->EndBeat, 58541711u);
  EXPECT_EQ(result->BeatsTaken, 1u);
  EXPECT_EQ(result->DurationMS, 45000);
  EXPECT_EQ(result->ResultData, (Object{{"bundle_id", "bundle:dr-1"}}));
  // The final status carried the operation's data, not the result data (checked above); the
  // operation is gone.
  EXPECT_FALSE(tracker->GetActiveOperations().has_value());
}

TEST_F(BusConcurrencyTest, FailedOperationsWithoutDataOmitMetadata) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = NewTracker(time_);
  StderrCapture quiet;
  ASSERT_TRUE(tracker->Connect(server_->Url()));
  ASSERT_TRUE(tracker->StartDecisionOperation("bundle-2", kOperationBundleGeneration, 1, std::nullopt));
  ASSERT_TRUE(tracker->CompleteDecisionOperation("bundle-2", false, Object{{"error", "start node not found"}}));
  ASSERT_TRUE(tracker->StartDecisionOperation("bundle-3", kOperationBundleGeneration, 0, Object{}));
  ASSERT_TRUE(tracker->CompleteDecisionOperation("bundle-3", false, std::nullopt));
  EXPECT_EQ(Payloads(*sub, 4), (std::vector<std::string>{
                                   StatusJson("bundle-2", "started", 58541710, 1, "2025-08-26T23:35:03Z"),
                                   StatusJson("bundle-2", "failed", 58541710, 1, "2025-08-26T23:35:03Z"),
                                   StatusJson("bundle-3", "started", 58541710, 0, "2025-08-26T23:35:03Z"),
                                   StatusJson("bundle-3", "failed", 58541710, 0, "2025-08-26T23:35:03Z"),
                               }));
}

// An operation started before the connection came up has its data in every later message.
TEST_F(BusConcurrencyTest, OperationStartedBeforeTheBusPublishesItsDataLater) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = NewTracker(time_);
  StderrCapture quiet;
  ASSERT_TRUE(tracker->StartDecisionOperation("bundle-4", kOperationBundleGeneration, 2, Object{{"role", "pm"}}));
  ASSERT_TRUE(tracker->Connect(server_->Url()));
  ASSERT_TRUE(tracker->UpdateDecisionPhase("bundle-4", phase::kScoring));
  ASSERT_TRUE(tracker->CompleteDecisionOperation("bundle-4", true, std::nullopt));
  const std::string metadata = R"({"role":"pm"})";
  EXPECT_EQ(Payloads(*sub, 2), (std::vector<std::string>{
                                   StatusJson("bundle-4", "scoring", 58541710, 2, "2025-08-26T23:35:03Z", metadata),
                                   StatusJson("bundle-4", "completed", 58541710, 2, "2025-08-26T23:35:03Z", metadata),
                               }));
}

// Data that cannot be written fails every message of the operation, each counted and logged; the
// operation itself runs to its end.
TEST_F(BusConcurrencyTest, DataThatCannotBeWrittenFailsEachMessage) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = ConnectedTracker();
  std::vector<std::string> messages;
  {
    StderrCapture capture;
    ASSERT_TRUE(tracker->StartDecisionOperation("bundle-5", kOperationBundleGeneration, 1,
                                                Object{{"score", std::numeric_limits<double>::quiet_NaN()}}));
    ASSERT_TRUE(tracker->UpdateDecisionPhase("bundle-5", phase::kTraversing));
    ASSERT_TRUE(tracker->CompleteDecisionOperation("bundle-5", true, std::nullopt));
    messages = capture.LogMessages();
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "⚠️ Failed to emit decision status: failed to marshal status: json: unsupported value: NaN",
                "📊 Started bundle_generation operation bundle-5 at beat 58541710 (estimated: 1 beats)",
                "⚠️ Failed to emit decision status: failed to marshal status: json: unsupported value: NaN",
                "🔄 Updated decision bundle-5 to phase traversing",
                "⚠️ Failed to emit final decision status: failed to marshal status: json: unsupported "
                "value: NaN",
                "✅ Completed decision bundle-5 - Success: true (took 0 beats, 0ms)",
            }));
  EXPECT_EQ(tracker->GetBusCounters().publishFailures, 3u);
  ExpectNothingBeforeSentinel(*sub);
}

// Once closed, the tracker has no connection: operations are kept and logged, nothing is published
// and no status line appears. Close logs the disconnect line once.
TEST_F(BusConcurrencyTest, CloseLogsDisconnectAndLeavesNothingPublished) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = ConnectedTracker();
  std::vector<std::string> messages;
  {
    StderrCapture capture;
    tracker->Close();
    tracker->Close();
    ASSERT_TRUE(tracker->StartDecisionOperation("after-close", kOperationBundleGeneration, 2, Object{{"a", 1}}));
    ASSERT_TRUE(tracker->UpdateDecisionPhase("after-close", phase::kScoring));
    ASSERT_TRUE(tracker->CompleteDecisionOperation("after-close", true, std::nullopt));
    messages = capture.LogMessages();
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "🔌 Disconnected from TAMBERLO infrastructure",
                          "📊 Started bundle_generation operation after-close at beat 58541710 (estimated: 2 beats)",
                          "🔄 Updated decision after-close to phase scoring",
                          "✅ Completed decision after-close - Success: true (took 0 beats, 0ms)",
                      }));
  EXPECT_FALSE(AnyLineStartsWith(messages, "📡"));
  EXPECT_FALSE(tracker->Connected());
  ExpectNothingBeforeSentinel(*sub);
}

TEST_F(BusConcurrencyTest, CloseWithoutConnectionDoesNothing) {
  auto tracker = NewTracker(time_);
  StderrCapture capture;
  tracker->Close();
  EXPECT_EQ(capture.Text(), "");
}

// What the client still holds when Close is called reaches the server before the connection ends.
TEST_F(BusConcurrencyTest, CloseWritesOutWhatIsHeld) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = NewTracker(time_);
  StderrCapture quiet;
  ASSERT_TRUE(tracker->Connect(server_->Url()));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(
        tracker->StartDecisionOperation("held-" + std::to_string(i), kOperationBundleGeneration, 1, std::nullopt));
  }
  tracker->Close();
  const auto got = Payloads(*sub, 50);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back(), StatusJson("held-49", "started", 58541710, 1, "2025-08-26T23:35:03Z"));
}

TEST_F(BusConcurrencyTest, CompletingTwiceReturnsNotFoundAndPublishesNothing) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = NewTracker(time_);
  {
    StderrCapture quiet;
    ASSERT_TRUE(tracker->Connect(server_->Url()));
    ASSERT_TRUE(tracker->StartDecisionOperation("twice", kOperationBundleGeneration, 1, std::nullopt));
    ASSERT_TRUE(tracker->CompleteDecisionOperation("twice", true, std::nullopt));
  }
  ASSERT_EQ(Payloads(*sub, 2).size(), 2u);
  StderrCapture capture;
  auto second = tracker->CompleteDecisionOperation("twice", true, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "operation not found: twice");
  EXPECT_EQ(capture.Text(), "");
  ExpectNothingBeforeSentinel(*sub);
}

TEST_F(BusConcurrencyTest, MetricsWithNoOperationsWhileConnected) {
  auto tracker = NewTracker(time_);
  {
    StderrCapture quiet;
    ASSERT_TRUE(tracker->Connect(server_->Url()));
  }
  auto text = json::Encode(tracker->GetDecisionMetrics());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"active_operations":0,"agent_id":"pellith-decision-agent","cluster_id":"pellith-cluster",)"
                   R"("connected":true,"operation_phases":{},"operation_types":{},"tempo_bpm":2})");
  EXPECT_FALSE(tracker->GetActiveOperations().has_value());
  StderrCapture quiet;
  tracker->Close();
  EXPECT_EQ(tracker->GetDecisionMetrics().at("connected"), json::Value(false));
}

// A status too large for the server's max_payload is refused by the client; the operation goes on.
TEST(BusLimits, PayloadAboveMaxPayloadIsRefused) {
  NatsServer::Options options;
  options.maxPayload = 512;
  auto server = NatsServer::Start(options);
  ASSERT_TRUE(server) << server.error().message;
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  std::vector<std::string> messages;
  {
    StderrCapture capture;
    ASSERT_TRUE(tracker->Connect(server->Url()));
    const Object big{{"query", std::string(1000, 'q')}};
    ASSERT_TRUE(tracker->StartDecisionOperation("big", kOperationBundleGeneration, 1, big));
    ASSERT_TRUE(tracker->CompleteDecisionOperation("big", true, std::nullopt));

    DecisionOperation op;
    op.ID = "big";
    op.OperationType = kOperationBundleGeneration;
    op.Phase = phase::kScoring;
    op.Data = big;
    auto emitted = tracker->EmitDecisionStatus(op);
    ASSERT_FALSE(emitted);
    EXPECT_EQ(emitted.error().message, "failed to publish status: nats: maximum payload exceeded");
    messages = capture.LogMessages();
  }
  EXPECT_TRUE(ContainsLine(
      messages, "⚠️ Failed to emit decision status: failed to publish status: nats: maximum payload exceeded"));
  EXPECT_TRUE(
      ContainsLine(messages, "📊 Started bundle_generation operation big at beat 58541710 (estimated: 1 beats)"));
  EXPECT_TRUE(ContainsLine(
      messages,
      "⚠️ Failed to emit final decision status: failed to publish status: nats: maximum payload exceeded"));
  EXPECT_FALSE(AnyLineStartsWith(messages, "📡"));
  EXPECT_EQ(tracker->GetBusCounters().publishFailures, 3u);
}

TEST(BusConnect, UnreachableBusFailsWithMaskedURL) {
  const std::uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string url = "nats://pellith:s3cr3t-pass@127.0.0.1:" + std::to_string(port);
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  std::string log;
  Status connected;
  {
    StderrCapture capture;
    connected = tracker->Connect(url);
    log = capture.Text();
    EXPECT_EQ(capture.LogMessages(),
              (std::vector<std::string>{"🥁 Connecting to TAMBERLO infrastructure at nats://pellith:***@127.0.0.1:" +
                                        std::to_string(port)}));
  }
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, "failed to connect to NATS: nats: no servers available for connection");
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_FALSE(tracker->Connected());
  EXPECT_EQ(tracker->GetDecisionMetrics().at("connected"), json::Value(false));
  StderrCapture capture;
  tracker->Close();
  EXPECT_EQ(capture.Text(), "");
}

// Failures the service does not name keep the client's own text, with any secret of the URL removed.
TEST(BusConnect, OtherFailuresKeepClientTextWithoutSecrets) {
  NatsServer::Options options;
  options.extraConfig = "authorization { user: pellith, password: right-pass }";
  auto server = NatsServer::Start(options);
  ASSERT_TRUE(server) << server.error().message;
  const std::string port = std::to_string(server->Port());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"nats://pellith:wrong-secret@127.0.0.1:" + port, "failed to connect to NATS: Authorization Violation"},
      {"nats://s3cr3t-token@127.0.0.1:" + port, "failed to connect to NATS: Authorization Violation"},
      {"nats://pellith:secretpw@127.0.0.1:secretpw", "failed to connect to NATS: invalid port '***'"},
  };
  for (const auto& c : cases) {
    auto tracker = NewTracker(std::make_shared<FakeTime>());
    StderrCapture capture;
    auto connected = tracker->Connect(c.url);
    ASSERT_FALSE(connected) << c.url;
    EXPECT_EQ(connected.error().message, c.error) << c.url;
    EXPECT_EQ(capture.LogMessages(),
              (std::vector<std::string>{"🥁 Connecting to TAMBERLO infrastructure at " + MaskUrlSecrets(c.url)}));
  }
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  StderrCapture quiet;
  EXPECT_TRUE(tracker->Connect("nats://pellith:right-pass@127.0.0.1:" + port));
}

// Blanks around the listed servers are ignored and a refused server is passed over.
TEST_F(BusConcurrencyTest, ConnectsThroughAListWithBlanks) {
  const std::uint16_t dead = FreeLoopbackPort();
  const std::string url = " nats://127.0.0.1:" + std::to_string(dead) + " ,\t" + server_->Url() + "  ";
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = NewTracker(time_);
  std::vector<std::string> messages;
  {
    StderrCapture capture;
    ASSERT_TRUE(tracker->Connect(url));
    ASSERT_TRUE(tracker->StartDecisionOperation("multi", kOperationBundleGeneration, 1, std::nullopt));
    messages = capture.LogMessages();
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "🥁 Connecting to TAMBERLO infrastructure at " + url);
  EXPECT_TRUE(tracker->Connected());
  auto msg = sub->Next(kMessageWait);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload, StatusJson("multi", "started", 58541710, 1, "2025-08-26T23:35:03Z"));
}

// The listed order is kept: with three live servers every tracker uses the first. A client that
// shuffles the list would reach it only one time in three.
TEST(BusConnect, KeepsTheListedServerOrder) {
  std::vector<NatsServer> servers;
  for (int i = 0; i < 3; ++i) {
    auto s = NatsServer::Start();
    ASSERT_TRUE(s) << s.error().message;
    servers.push_back(std::move(*s));
  }
  const std::string url = servers[0].Url() + "," + servers[1].Url() + "," + servers[2].Url();
  auto sub = BusSubscriber::Connect(servers[0].Url(), kSubject);
  ASSERT_TRUE(sub) << sub.error().message;
  auto time = std::make_shared<FakeTime>();
  StderrCapture quiet;
  for (int i = 0; i < 4; ++i) {
    auto tracker = NewTracker(time);
    ASSERT_TRUE(tracker->Connect(url));
    const std::string id = "order-" + std::to_string(i);
    ASSERT_TRUE(tracker->StartDecisionOperation(id, kOperationBundleGeneration, 1, std::nullopt));
    auto msg = (*sub)->Next(kMessageWait);
    ASSERT_TRUE(msg.has_value()) << "tracker " << i << " did not use the first server";
    EXPECT_EQ(msg->payload, StatusJson(id, "started", 58541710, 1, "2025-08-26T23:35:03Z"));
    tracker->Close();
  }
}

// The server goes away mid-run and comes back on the same port. While it is down the tracker reads
// not connected and holds its statuses; once it is back they arrive, in order, after the outage. The
// tracker reaches the server through a gated relay so that the test's own subscription is in place
// before the tracker gets back in.
TEST_F(BusConcurrencyTest, StatusesHeldDuringAnOutageArriveAfterIt) {
  auto proxy = TcpProxy::Start(server_->Port());
  ASSERT_TRUE(proxy) << proxy.error().message;
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  auto tracker = NewTracker(time_);
  StderrCapture capture;
  ASSERT_TRUE(tracker->Connect("nats://127.0.0.1:" + std::to_string((*proxy)->Port())));
  ASSERT_TRUE(tracker->StartDecisionOperation("outage-1", kOperationBundleGeneration, 2, Object{{"n", 1}}));
  auto first = sub->Next(kMessageWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, StatusJson("outage-1", "started", 58541710, 2, "2025-08-26T23:35:03Z", R"({"n":1})"));

  (*proxy)->SetOpen(false);
  sub.reset();
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(WaitConnected(*tracker, false)) << "the tracker never noticed the outage";
  EXPECT_EQ(tracker->GetDecisionMetrics().at("connected"), json::Value(false));

  ASSERT_TRUE(tracker->UpdateDecisionPhase("outage-1", phase::kTraversing));
  time_->Advance(seconds(30));
  ASSERT_TRUE(tracker->UpdateDecisionPhase("outage-1", phase::kScoring));
  auto done = tracker->CompleteDecisionOperation("outage-1", true, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(tracker->GetDecisionMetrics().at("connected"), json::Value(false));

  ASSERT_TRUE(server_->Restart());
  sub = Subscribe();
  ASSERT_TRUE(sub);
  (*proxy)->SetOpen(true);
  ASSERT_TRUE(WaitConnected(*tracker, true)) << "the tracker did not reconnect";
  EXPECT_EQ(tracker->GetDecisionMetrics().at("connected"), json::Value(true));

  EXPECT_EQ(Payloads(*sub, 3),
            (std::vector<std::string>{
                StatusJson("outage-1", "traversing", 58541710, 2, "2025-08-26T23:35:03Z", R"({"n":1})"),
                StatusJson("outage-1", "scoring", 58541711, 2, "2025-08-26T23:35:33Z", R"({"n":1})"),
                StatusJson("outage-1", "completed", 58541711, 2, "2025-08-26T23:35:33Z", R"({"n":1})"),
            }));
  // The loss and the return are logged once each, the relay's URL named; nothing failed to publish.
  const std::string proxyURL = "nats://127.0.0.1:" + std::to_string((*proxy)->Port());
  std::vector<std::string> busEvents;
  for (const auto& line : capture.LogMessages()) {
    if (line.starts_with("⚠️") || line.starts_with("✅ Reconnected")) busEvents.push_back(line);
  }
  EXPECT_EQ(
      busEvents,
      (std::vector<std::string>{
          "⚠️ Lost connection to TAMBERLO infrastructure: the server closed the connection or stopped answering",
          "✅ Reconnected to TAMBERLO infrastructure at " + proxyURL,
      }));
  const BusCounters counters = tracker->GetBusCounters();
  EXPECT_EQ(counters.disconnects, 1u);
  EXPECT_EQ(counters.reconnects, 1u);
  EXPECT_EQ(counters.publishFailures, 0u);
  tracker->Close();
}

// With a budget of one attempt the client gives up once the server has stayed away past it: that is
// logged once, the tracker reads not connected for good, publications fail as on a closed connection
// and the operations go on. A later Close logs only its own line.
TEST_F(BusConcurrencyTest, GivingUpAfterTheReconnectBudgetIsLoggedOnce) {
  auto tracker = NewTracker(time_);
  StderrCapture capture;
  ASSERT_TRUE(tracker->Connect(server_->Url(), BusOptions{.maxReconnect = 1}));
  ASSERT_TRUE(server_->Stop());
  const std::string gaveUp =
      "⚠️ Gave up reconnecting to TAMBERLO infrastructure: statuses are no longer published until a restart";
  const auto deadline = std::chrono::steady_clock::now() + kStateWait;
  while (!ContainsLine(capture.LogMessages(), gaveUp) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(ContainsLine(capture.LogMessages(), gaveUp)) << capture.Text();
  ASSERT_TRUE(server_->Restart());
  EXPECT_FALSE(tracker->Connected());
  ASSERT_TRUE(tracker->StartDecisionOperation("late", kOperationBundleGeneration, 1, std::nullopt));
  ASSERT_TRUE(tracker->CompleteDecisionOperation("late", true, std::nullopt));
  tracker->Close();
  std::this_thread::sleep_for(milliseconds(300));  // events of the close, had any been logged
  EXPECT_EQ(
      capture.LogMessages(),
      (std::vector<std::string>{
          "🥁 Connecting to TAMBERLO infrastructure at " + server_->Url(),
          "✅ Connected to TAMBERLO tempo grid (2 bpm)",
          "⚠️ Lost connection to TAMBERLO infrastructure: the server closed the connection or stopped answering",
          gaveUp,
          "⚠️ Failed to emit decision status: failed to publish status: nats: connection closed",
          "📊 Started bundle_generation operation late at beat 58541710 (estimated: 1 beats)",
          "⚠️ Failed to emit final decision status: failed to publish status: nats: connection closed",
          "✅ Completed decision late - Success: true (took 0 beats, 0ms)",
          "🔌 Disconnected from TAMBERLO infrastructure",
      }));
  const BusCounters counters = tracker->GetBusCounters();
  EXPECT_EQ(counters.disconnects, 1u);
  EXPECT_EQ(counters.reconnects, 0u);
  EXPECT_EQ(counters.publishFailures, 2u);
}

// A deliberate close is neither a loss nor a give-up: the client's events for it are not logged or
// counted, before or after Close returns.
TEST_F(BusConcurrencyTest, DeliberateCloseReportsNoConnectionEvents) {
  auto tracker = NewTracker(time_);
  StderrCapture capture;
  ASSERT_TRUE(tracker->Connect(server_->Url()));
  tracker->Close();
  std::this_thread::sleep_for(milliseconds(300));
  const auto messages = capture.LogMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "🔌 Disconnected from TAMBERLO infrastructure");
  EXPECT_FALSE(AnyLineStartsWith(messages, "⚠️"));
  const BusCounters counters = tracker->GetBusCounters();
  EXPECT_EQ(counters.disconnects, 0u);
  EXPECT_EQ(counters.reconnects, 0u);
  EXPECT_EQ(counters.publishFailures, 0u);
}

// While reconnecting the client holds at most 8 MiB; publications beyond that are refused.
TEST_F(BusConcurrencyTest, HeldPublicationsAreBoundedWhileReconnecting) {
  auto tracker = NewTracker(time_);
  StderrCapture capture;
  ASSERT_TRUE(tracker->Connect(server_->Url()));
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(WaitConnected(*tracker, false));

  DecisionOperation op;
  op.ID = "flood";
  op.OperationType = kOperationBundleGeneration;
  op.Phase = phase::kScoring;
  op.Data = Object{{"pad", std::string(64 * 1024, 'p')}};
  constexpr std::size_t kHeldLimit = 8 * 1024 * 1024;
  std::size_t accepted = 0;
  std::optional<std::string> refusal;
  for (int i = 0; i < 200 && !refusal; ++i) {
    auto emitted = tracker->EmitDecisionStatus(op);
    if (emitted) {
      ++accepted;
    } else {
      refusal = emitted.error().message;
    }
  }
  ASSERT_TRUE(refusal.has_value()) << "no publication was refused";
  EXPECT_EQ(*refusal, "failed to publish status: nats: outbound buffer limit exceeded");
  EXPECT_GE(accepted * 64 * 1024, kHeldLimit - 64 * 1024);
  EXPECT_LE(accepted * 64 * 1024, kHeldLimit + 64 * 1024);
  EXPECT_FALSE(tracker->Connected());
  EXPECT_EQ(tracker->GetBusCounters().publishFailures, 1u);
}

}  // namespace
}  // namespace pellith::test
