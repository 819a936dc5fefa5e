#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/records.h"
#include "support/stderr_capture.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using json::Object;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool AnyLineStartsWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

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

TEST(TrackerWithoutBus, StartingUnderTheSameIDKeepsOnlyTheSecond) {
  auto time = std::make_shared<FakeTime>();
  auto tracker = NewTracker(time);
  StderrCapture capture;  // keeps the log out of the test output
  ASSERT_TRUE(tracker->StartDecisionOperation("dup", kOperationBundleGeneration, 3, Object{{"n", 1}}));
  ASSERT_TRUE(tracker->UpdateDecisionPhase("dup", phase::kScoring));
  time->Advance(seconds(40));
  ASSERT_TRUE(tracker->StartDecisionOperation("dup", "other_type", 7, Object{{"n", 2}}));

  auto ops = tracker->GetActiveOperations();
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 1u);
  const DecisionOperation& op = (*ops)[0];
  EXPECT_EQ(op.OperationType, "other_type");
  EXPECT_EQ(op.EstimatedBeats, 7);
  EXPECT_EQ(op.Phase, "started");
  EXPECT_EQ(op.StartBeat, 58541711u);
  EXPECT_EQ(op.Data, (Object{{"n", 2}}));
  EXPECT_EQ(tracker->GetDecisionMetrics().at("active_operations"), json::Value(0 + 1));

  auto done = tracker->CompleteDecisionOperation("dup", true, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->OperationType, "other_type");
  EXPECT_EQ(done->DurationMS, 0);  // measured from the second start
  EXPECT_FALSE(tracker->GetActiveOperations().has_value());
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

TEST(TrackerWithoutBus, MetricsCountTypesAndPhases) {
  auto tracker = NewTracker(std::make_shared<FakeTime>());
  StderrCapture quiet;
  ASSERT_TRUE(tracker->StartDecisionOperation("a", kOperationBundleGeneration, 1, std::nullopt));
  ASSERT_TRUE(tracker->StartDecisionOperation("b", kOperationBundleGeneration, 1, std::nullopt));
  ASSERT_TRUE(tracker->StartDecisionOperation("c", "audit", 1, std::nullopt));
  ASSERT_TRUE(tracker->UpdateDecisionPhase("b", phase::kScoring));
  ASSERT_TRUE(tracker->UpdateDecisionPhase("c", phase::kScoring));
  ASSERT_TRUE(tracker->CompleteDecisionOperation("a", true, std::nullopt));
  ASSERT_TRUE(tracker->StartDecisionOperation("d", kOperationBundleGeneration, 1, std::nullopt));

  const Object metrics = tracker->GetDecisionMetrics();
  EXPECT_EQ(metrics.at("active_operations"), json::Value(3));
  EXPECT_EQ(metrics.at("operation_types"), json::Value(Object{{"audit", 1}, {"bundle_generation", 2}}));
  EXPECT_EQ(metrics.at("operation_phases"), json::Value(Object{{"scoring", 2}, {"started", 1}}));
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

// Many handlers drive their own operations while others list and count them. Every snapshot holds
// whole operations (a phase one of the known ones, the data matching the id), and at the end the
// registry is empty. Run under ThreadSanitizer to check the locking.
TEST(TrackerConcurrency, HandlersAndReadersShareTheRegistry) {
  auto tracker = NewTamberloIntegration(kClusterID, kAgentID, 2);
  StderrCapture quiet;
  constexpr int kWriters = 8;
  constexpr int kOpsPerWriter = 200;
  const std::set<std::string> phases = {"started", "traversing", "scoring", "summarizing"};
  std::atomic<bool> writersDone{false};
  std::atomic<int> badSnapshots{0};
  std::atomic<int> snapshots{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!writersDone.load()) {
        if (auto ops = tracker->GetActiveOperations()) {
          for (const auto& op : *ops) {
            const bool whole = phases.contains(op.Phase) && op.Data && op.Data->at("id") == json::Value(op.ID) &&
                               op.OperationType == "bundle_generation";
            if (!whole) badSnapshots.fetch_add(1);
          }
        }
        const Object metrics = tracker->GetDecisionMetrics();
        const auto* count = metrics.at("active_operations").Find<std::int64_t>();
        if (count == nullptr || *count < 0 || *count > kWriters) badSnapshots.fetch_add(1);
        snapshots.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kOpsPerWriter; ++i) {
        const std::string id = "bundle-" + std::to_string(w) + "-" + std::to_string(i);
        bool ok = tracker->StartDecisionOperation(id, kOperationBundleGeneration, 2, Object{{"id", id}}).has_value();
        for (const char* p : {phase::kTraversing, phase::kScoring, phase::kSummarizing}) {
          ok = ok && tracker->UpdateDecisionPhase(id, p).has_value();
        }
        ok = ok && tracker->CompleteDecisionOperation(id, i % 2 == 0, std::nullopt).has_value();
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : writers) t.join();
  writersDone = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badSnapshots.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_FALSE(tracker->GetActiveOperations().has_value());
  EXPECT_EQ(tracker->GetDecisionMetrics().at("active_operations"), json::Value(0));
}

}  // namespace
}  // namespace pellith::test
