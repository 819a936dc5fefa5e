// The service's log when a stop signal follows a burst of bundles: the log is written by a thread of
// its own, so its last lines are still queued when the signal arrives. None may be missing, cut or
// out of order once the process has ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/nats_server.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 200;

// What one operation logs, in order, with the bus connected and without it.
const std::vector<std::string> kConnectedSequence = {
    "📡 started", "📊 started",     "📡 traversing",  "🔄 traversing", "📡 scoring",
    "🔄 scoring", "📡 summarizing", "🔄 summarizing", "📡 completed",  "✅ true",
};
const std::vector<std::string> kUnreachableSequence = {"📊 started", "🔄 traversing", "🔄 scoring", "🔄 summarizing",
                                                       "✅ true"};

struct Classified {
  std::string operation;
  std::string event;
};

// The operation a tracker line is about and a short name for the line's kind.
std::optional<Classified> Classify(const std::string& message) {
  static const std::regex kEmitted(R"(^📡 Emitted decision status: (bundle-\d+) - (\w+)$)");
  static const std::regex kStarted(
      R"(^📊 Started bundle_generation operation (bundle-\d+) at beat \d+ \(estimated: \d+ beats\)$)");
  static const std::regex kUpdated(R"(^🔄 Updated decision (bundle-\d+) to phase (\w+)$)");
  static const std::regex kCompleted(
      R"(^✅ Completed decision (bundle-\d+) - Success: (\w+) \(took \d+ beats, \d+ms\)$)");
  std::smatch m;
  if (std::regex_match(message, m, kEmitted)) return Classified{m[1], "📡 " + m[2].str()};
  if (std::regex_match(message, m, kStarted)) return Classified{m[1], "📊 started"};
  if (std::regex_match(message, m, kUpdated)) return Classified{m[1], "🔄 " + m[2].str()};
  if (std::regex_match(message, m, kCompleted)) return Classified{m[1], "✅ " + m[2].str()};
  return std::nullopt;
}

class LogAtExitTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_.CreateDecisionTables(true);
    db_.InsertDecision("S", "Start here", "active", "null", R"(["architecture"])", "2024-05-01 10:00:00");
    db_.InsertDecision("P", "Parent", "completed", "null", "null", "2024-04-01 10:00:00");
    db_.InsertEdge("P", "S");
  }
  TempDb db_;
};

TEST_P(LogAtExitTest, StopSignalRightAfterABurstKeepsEveryLine) {
  const bool connected = GetParam();
  std::optional<NatsServer> nats;
  std::string natsURL;
  if (connected) {
    auto started = NatsServer::Start();
    ASSERT_TRUE(started) << started.error().message;
    nats.emplace(std::move(*started));
    natsURL = nats->Url();
  }
  auto service = ServiceProcess::Start({.dbPath = db_.Path(), .natsURL = natsURL});
  ASSERT_TRUE(service) << service.error().message;
  auto client = service->Connect();
  ASSERT_TRUE(client) << client.error().message;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = client->Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":2,"top_k":5})");
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << reply->body;
  }
  // At once: the last request's lines were queued microseconds ago.
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  ASSERT_EQ(service->Process().WaitExit(10s), 0);

  const auto messages = service->LogMessages();
  std::map<std::string, std::vector<std::string>> byOperation;
  std::vector<std::string> operationOrder;
  for (const auto& message : messages) {
    ASSERT_FALSE(message.starts_with("!! ")) << "a line without its time prefix: " << message;
    auto c = Classify(message);
    if (!c) continue;
    auto& events = byOperation[c->operation];
    if (events.empty()) operationOrder.push_back(c->operation);
    events.push_back(c->event);
  }
  ASSERT_EQ(byOperation.size(), static_cast<std::size_t>(kRequests)) << service->Process().StderrText();
  const auto& expected = connected ? kConnectedSequence : kUnreachableSequence;
  for (const auto& id : operationOrder) EXPECT_EQ(byOperation[id], expected) << id;
  if (connected) {
    // Logged by the stop handler itself, just before the process ends.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "🔌 Disconnected from TAMBERLO infrastructure");
  } else {
    EXPECT_EQ(byOperation[operationOrder.back()].back(), "✅ true");
    EXPECT_TRUE(Classify(messages.back()).has_value()) << messages.back();
  }
}

INSTANTIATE_TEST_SUITE_P(Bus, LogAtExitTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Connected" : "Unreachable"; });

}  // namespace
}  // namespace pellith::test
