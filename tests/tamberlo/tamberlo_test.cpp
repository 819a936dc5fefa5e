#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "json/records.h"
#include "support/stderr_capture.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using json::Object;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Without a bus the tracker keeps its registry and logs its own lines, but builds and logs no status.
TEST(TrackerWithoutBus, KeepsOperationsAndLogsWithoutPublishing) {
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  std::vector<std::string> messages;
  Result<DecisionResult> result;
  {
    StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    ASSERT_TRUE(tracker->StartDecisionOperation("bundle-1", kOperationBundleGeneration, 3, Object{{"q", "x"}}));
    ASSERT_TRUE(tracker->UpdateDecisionPhase("bundle-1", phase::kTraversing));
    auto ops = tracker->GetActiveOperations();
    ASSERT_TRUE(ops.has_value());
    ASSERT_EQ(ops->size(), 1u);
    EXPECT_EQ((*ops)[0].Phase, "traversing");
    time->Advance(milliseconds(1234));
    result = tracker->CompleteDecisionOperation("bundle-1", false, Object{{"error", "start node not found"}});
    messages = capture.LogMessages();
  }
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "📊 Started bundle_generation operation bundle-1 at beat 58541710 (estimated: 3 beats)",
                          "🔄 Updated decision bundle-1 to phase traversing",
                          "✅ Completed decision bundle-1 - Success: false (took 0 beats, 1234ms)",
                      }));
  EXPECT_FALSE(AnyLineStartsWith(messages, "📡"));
  EXPECT_FALSE(tracker->GetActiveOperations().has_value());
  EXPECT_FALSE(result->Success);
  EXPECT_EQ(result->ResultData, (Object{{"error", "start node not found"}}));
}

TEST(TrackerWithoutBus, EmitDoesNothingWithoutConnection) {
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  DecisionOperation op;
  op.ID = "x";
  op.Data = Object{{"bad", std::numeric_limits<double>::quiet_NaN()}};  // would fail to encode if built
  StderrCapture capture;
  EXPECT_TRUE(tracker->EmitDecisionStatus(op));
  EXPECT_EQ(capture.Text(), "");
}

TEST(TrackerWithoutBus, UnknownPhaseUpdateFailsAndLogs) {
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  StderrCapture capture;
  auto updated = tracker->UpdateDecisionPhase("missing-1", phase::kScoring);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "operation not found: missing-1");
  EXPECT_EQ(capture.LogMessages(),
            (std::vector<std::string>{"⚠️ Decision operation missing-1 not found for phase update"}));
}

TEST(TrackerWithoutBus, CompletingTwiceFailsSilentlyTheSecondTime) {
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  {
    StderrCapture quiet;
    ASSERT_TRUE(tracker->StartDecisionOperation("twice", kOperationBundleGeneration, 1, std::nullopt));
    ASSERT_TRUE(tracker->CompleteDecisionOperation("twice", true, std::nullopt));
  }
  StderrCapture capture;
  auto second = tracker->CompleteDecisionOperation("twice", true, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "operation not found: twice");
  EXPECT_EQ(capture.Text(), "");
}

TEST(TrackerWithoutBus, MetricsWithNoOperations) {
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  const Object metrics = tracker->GetDecisionMetrics();
  EXPECT_EQ(metrics, (Object{
                         {"active_operations", 0},
                         {"operation_types", Object{}},
                         {"operation_phases", Object{}},
                         {"cluster_id", kClusterID},
                         {"agent_id", kAgentID},
                         {"tempo_bpm", 2},
                         {"connected", false},
                     }));
  auto text = json::Encode(metrics);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"active_operations":0,"agent_id":"pellith-decision-agent","cluster_id":"pellith-cluster",)"
                   R"("connected":false,"operation_phases":{},"operation_types":{},"tempo_bpm":2})");
  EXPECT_FALSE(tracker->GetActiveOperations().has_value());
}

// The wall clock steps back across a beat boundary while the operation runs: beats taken stays 0
// instead of wrapping to nearly 2^64, and the duration still follows the monotonic clock.
TEST(TrackerWithoutBus, WallClockSteppingBackGivesZeroBeats) {
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  std::vector<std::string> messages;
  Result<DecisionResult> result;
  {
    StderrCapture capture;
    ASSERT_TRUE(tracker->StartDecisionOperation("step", kOperationBundleGeneration, 2, std::nullopt));
    time->StepWall(-seconds(60), milliseconds(1500));
    result = tracker->CompleteDecisionOperation("step", true, Object{{"k", "v"}});
    messages = capture.LogMessages();
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->StartBeat, 58541710u);
  EXPECT_EQ(result->EndBeat, 58541708u);
  EXPECT_EQ(result->BeatsTaken, 0u);
  EXPECT_EQ(result->DurationMS, 1500);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "✅ Completed decision step - Success: true (took 0 beats, 1500ms)");
}

TEST(TrackerWithoutBus, CompletionResultMeasuresBeatsAndMilliseconds) {
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  StderrCapture quiet;
  ASSERT_TRUE(tracker->StartDecisionOperation("m", kOperationBundleGeneration, 2, std::nullopt));
  time->Advance(std::chrono::nanoseconds(95'999'999'999LL));  // 95.999999999 s
  auto result = tracker->CompleteDecisionOperation("m", true, Object{{"bundle_id", "bundle:dr-1"}});
  ASSERT_TRUE(result);
  auto text = json::Encode(*result);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(
      *text,
      R"({"operation_id":"m","operation_type":"bundle_generation","success":true,"beats_taken":3,)"
      R"("duration_ms":95999,"start_beat":58541710,"end_beat":58541713,"result_data":{"bundle_id":"bundle:dr-1"}})");
}

// The start time carries the local zone: written with its offset and without trailing zeros.
TEST(TrackerWithoutBus, OperationJSONCarriesLocalStartTime) {
  auto time = std::make_shared<FakeTime>();
  time->wallNanos += 500'000'000;  // .5 s
  time->utcOffset = 2 * 3600;
  auto tracker = NewTracker(time);
  StderrCapture quiet;
  ASSERT_TRUE(
      tracker->StartDecisionOperation("bundle-7", kOperationBundleGeneration, 4, Object{{"query", "q"}, {"top_k", 5}}));
  auto ops = tracker->GetActiveOperations();
  ASSERT_TRUE(ops && ops->size() == 1);
  auto text = json::Encode((*ops)[0]);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"id":"bundle-7","operation_type":"bundle_generation","start_beat":58541710,"estimated_beats":4,)"
                   R"("phase":"started","start_time":"2025-08-27T01:35:03.5+02:00","data":{"query":"q","top_k":5}})");

  time->utcOffset = 0;
  time->wallNanos = kAugust26 * 1'000'000'000LL;
  ASSERT_TRUE(tracker->StartDecisionOperation("bundle-7", kOperationBundleGeneration, 4, std::nullopt));
  ops = tracker->GetActiveOperations();
  ASSERT_TRUE(ops && ops->size() == 1);
  text = json::Encode((*ops)[0]);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"id":"bundle-7","operation_type":"bundle_generation","start_beat":58541710,"estimated_beats":4,)"
                   R"("phase":"started","start_time":"2025-08-26T23:35:03Z","data":null})");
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

}  // namespace
}  // namespace pellith::test
