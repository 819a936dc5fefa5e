#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "support/stderr_capture.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using json::Object;
using std::chrono::seconds;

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

}  // namespace
}  // namespace pellith::test
