// One bus connection: connecting, its events, publishing, closing, and a server that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "json/records.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/stalling_nats_server.h"
#include "support/stderr_capture.h"
#include "support/tcp_proxy.h"
#include "tamberlo/bus_connection.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using json::Object;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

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
              (std::vector<std::string>{"🥁 Connecting to TAMBERLO infrastructure at nats://***@127.0.0.1:" +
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

// A password holding an unencoded comma stays one server's password: the connection uses it whole
// and the log masks it whole, also in a list.
TEST(BusConnect, PasswordWithACommaConnectsAndIsMaskedWhole) {
  NatsServer::Options options;
  options.extraConfig = R"(authorization { user: svc, password: "pa,ss" })";
  auto server = NatsServer::Start(options);
  ASSERT_TRUE(server) << server.error().message;
  const std::string port = std::to_string(server->Port());
  const std::string dead = std::to_string(FreeLoopbackPort());
  const std::string url = "nats://svc:pa,ss@127.0.0.1:" + dead + ",nats://svc:pa,ss@127.0.0.1:" + port;
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  std::string log;
  {
    StderrCapture capture;
    ASSERT_TRUE(tracker->Connect(url));
    log = capture.Text();
  }
  EXPECT_TRUE(tracker->Connected());
  EXPECT_NE(log.find("🥁 Connecting to TAMBERLO infrastructure at nats://***@127.0.0.1:" + dead +
                     ",nats://***@127.0.0.1:" + port + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pa,"), std::string::npos) << log;
  EXPECT_EQ(log.find("svc"), std::string::npos) << log;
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

// A bus that is down at the first connect is tried again in the background when asked: the failure
// is returned as before, statuses meanwhile are neither published nor held nor logged, and once the
// server is up (within the reconnect wait) the connected line comes and statuses flow.
TEST_F(BusConcurrencyTest, FirstConnectRetriedInTheBackgroundUntilTheServerIsUp) {
  ASSERT_TRUE(server_->Stop());
  auto tracker = NewTracker(time_);
  StderrCapture capture;
  auto first = tracker->Connect(server_->Url(), BusOptions{.maxReconnect = 60, .retryInBackground = true});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "failed to connect to NATS: nats: no servers available for connection");
  EXPECT_TRUE(tracker->ConnectingInBackground());
  EXPECT_FALSE(tracker->Connected());
  ASSERT_TRUE(tracker->StartDecisionOperation("early", kOperationBundleGeneration, 1, std::nullopt));
  ASSERT_TRUE(tracker->CompleteDecisionOperation("early", true, std::nullopt));

  ASSERT_TRUE(server_->Restart());
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  const auto restarted = steady_clock::now();
  ASSERT_TRUE(WaitConnected(*tracker, true));
  // One reconnect wait (2 s and a little jitter) at most, loosely bounded.
  EXPECT_LT(steady_clock::now() - restarted, seconds(6));
  EXPECT_FALSE(tracker->ConnectingInBackground());
  ASSERT_TRUE(tracker->StartDecisionOperation("late", kOperationBundleGeneration, 1, std::nullopt));
  ASSERT_TRUE(tracker->CompleteDecisionOperation("late", true, std::nullopt));
  // Only the later operation's statuses: nothing of "early" was held for the server.
  EXPECT_EQ(Payloads(*sub, 2), (std::vector<std::string>{
                                   StatusJson("late", "started", 58541710, 1, "2025-08-26T23:35:03Z"),
                                   StatusJson("late", "completed", 58541710, 1, "2025-08-26T23:35:03Z"),
                               }));
  ExpectNothingBeforeSentinel(*sub);
  tracker->Close();
  EXPECT_EQ(capture.LogMessages(),
            (std::vector<std::string>{
                "🥁 Connecting to TAMBERLO infrastructure at " + server_->Url(),
                "📊 Started bundle_generation operation early at beat 58541710 (estimated: 1 beats)",
                "✅ Completed decision early - Success: true (took 0 beats, 0ms)",
                "✅ Connected to TAMBERLO tempo grid (2 bpm)",
                "📡 Emitted decision status: late - started",
                "📊 Started bundle_generation operation late at beat 58541710 (estimated: 1 beats)",
                "📡 Emitted decision status: late - completed",
                "✅ Completed decision late - Success: true (took 0 beats, 0ms)",
                "🔌 Disconnected from TAMBERLO infrastructure",
            }));
  const BusCounters counters = tracker->GetBusCounters();
  EXPECT_EQ(counters.disconnects, 0u);
  EXPECT_EQ(counters.reconnects, 0u);
  EXPECT_EQ(counters.publishFailures, 0u);
}

// A bus that never comes within the budget is given up once, and closes without a disconnect line.
TEST(BusConnect, BackgroundTriesGiveUpAfterTheBudget) {
  const std::uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  StderrCapture capture;
  ASSERT_FALSE(tracker->Connect("nats://127.0.0.1:" + std::to_string(port),
                                BusOptions{.maxReconnect = 1, .retryInBackground = true}));
  const std::string gaveUp =
      "⚠️ Gave up connecting to TAMBERLO infrastructure: statuses are not published until a restart";
  const auto deadline = steady_clock::now() + kStateWait;
  while (!ContainsLine(capture.LogMessages(), gaveUp) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(ContainsLine(capture.LogMessages(), gaveUp)) << capture.Text();
  EXPECT_FALSE(tracker->Connected());
  tracker->Close();
  EXPECT_FALSE(AnyLineStartsWith(capture.LogMessages(), "🔌")) << capture.Text();
}

// Without the ask, and with no attempts to spare, a failed first connect leaves no connection.
TEST(BusConnect, NoBackgroundTriesUnlessAskedOrWithoutABudget) {
  const std::uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  for (const BusOptions& options :
       {BusOptions{.maxReconnect = 60}, BusOptions{.maxReconnect = 0, .retryInBackground = true}}) {
    auto tracker = NewTracker(std::make_shared<FakeTime>());
    StderrCapture quiet;
    ASSERT_FALSE(tracker->Connect(url, options));
    EXPECT_FALSE(tracker->ConnectingInBackground());
  }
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

// A server that completes the handshake and then stops reading.

std::int64_t NowNs() { return steady_clock::now().time_since_epoch().count(); }

// The longest call a thread has made so far, the one still in progress included, so that a call that
// never returns shows as one that has lasted until the test looked.
class CallTimer {
 public:
  void Begin() { startNs_.store(NowNs()); }
  void End() {
    const std::int64_t took = NowNs() - startNs_.exchange(0);
    if (took > longestNs_.load()) longestNs_.store(took);
  }
  nanoseconds Longest() const {
    const std::int64_t start = startNs_.load();
    return nanoseconds(std::max(longestNs_.load(), start == 0 ? 0 : NowNs() - start));
  }

 private:
  std::atomic<std::int64_t> startNs_{0};
  std::atomic<std::int64_t> longestNs_{0};
};

nanoseconds LongestOf(std::span<const CallTimer> timers) {
  nanoseconds longest{0};
  for (const auto& t : timers) longest = std::max(longest, t.Longest());
  return longest;
}

// Eight publishers run operations while the server stalls. A write that cannot progress for the
// deadline is a lost connection, so no call into the tracker waits much longer than that; the
// connection state is read at once throughout; the client reconnects (to the same stalled server),
// holds statuses up to its buffer and then refuses them; Close returns within its bound.
TEST(BusStallConcurrency, StalledServerHoldsNoCallerPastTheWriteDeadline) {
  auto server = StallingNatsServer::Start();
  ASSERT_TRUE(server) << server.error().message;
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  StderrCapture capture;
  ASSERT_TRUE(tracker->Connect((*server)->Url()));
  ASSERT_TRUE(tracker->Connected());

  // About 2 KB a status, so the client's buffers and then its 8 MiB reconnect buffer fill quickly.
  const json::Object data{{"pad", std::string(2000, 'p')}};
  constexpr auto kRun = seconds(7);
  constexpr int kPublishers = 8;
  std::vector<CallTimer> calls(kPublishers + 1);  // the last one times the connection-state reader
  std::atomic<int> operations{0};
  std::atomic<bool> readDisconnected{false};
  std::vector<std::thread> threads;
  const auto end = steady_clock::now() + kRun;
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100'000 && steady_clock::now() < end; ++i) {
        const std::string id = "stall-" + std::to_string(t) + "-" + std::to_string(i);
        auto& timer = calls[static_cast<std::size_t>(t)];
        timer.Begin();
        (void)tracker->StartDecisionOperation(id, kOperationBundleGeneration, 1, data);
        timer.End();
        timer.Begin();
        (void)tracker->UpdateDecisionPhase(id, phase::kScoring);
        timer.End();
        timer.Begin();
        (void)tracker->CompleteDecisionOperation(id, true, std::nullopt);
        timer.End();
        operations.fetch_add(1);
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  threads.emplace_back([&] {
    auto& timer = calls.back();
    while (steady_clock::now() < end) {
      timer.Begin();
      const bool connected = tracker->Connected();
      const bool metricsConnected = tracker->GetDecisionMetrics().at("connected") == json::Value(true);
      timer.End();
      if (!connected && !metricsConnected) readDisconnected = true;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::this_thread::sleep_for(kRun + milliseconds(100));
  const nanoseconds longestPublish = LongestOf(std::span<const CallTimer>(calls).first(kPublishers));
  const nanoseconds longestRead = calls.back().Longest();

  // Close runs beside the test, so a Close that hangs fails the test instead of blocking it.
  std::atomic<bool> closed{false};
  const auto closeStart = steady_clock::now();
  threads.emplace_back([&] {
    tracker->Close();
    closed = true;
  });
  while (!closed && steady_clock::now() - closeStart < kBusCloseBound + seconds(2)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto closeTook = steady_clock::now() - closeStart;
  const int handshakes = (*server)->Handshakes();
  server->reset();  // ends every stalled write, so whatever still waits on one comes back
  for (auto& t : threads) t.join();

  EXPECT_GT(operations.load(), 100);
  EXPECT_TRUE(readDisconnected) << "the tracker never read the stalled connection as lost";
  // Generous windows: before write deadlines a stalled server held every caller for good.
  EXPECT_LT(longestPublish, kBusWriteDeadline + milliseconds(1500));
  EXPECT_LT(longestRead, milliseconds(500));
  EXPECT_LT(closeTook, kBusCloseBound + milliseconds(1000));
  EXPECT_GE(handshakes, 2) << "the client did not try the server again";

  const auto messages = capture.LogMessages();
  EXPECT_TRUE(ContainsLine(
      messages, "⚠️ Lost connection to TAMBERLO infrastructure: writes to the server made no progress for 2s"))
      << capture.Text().substr(0, 4000);
  EXPECT_TRUE(ContainsLine(
      messages,
      "⚠️ Failed to emit decision status: failed to publish status: nats: outbound buffer limit exceeded"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "🔌 Disconnected from TAMBERLO infrastructure");
  const BusCounters counters = tracker->GetBusCounters();
  EXPECT_GE(counters.disconnects, 1u);
  EXPECT_GT(counters.publishFailures, 0u);
}

}  // namespace
}  // namespace pellith::test
