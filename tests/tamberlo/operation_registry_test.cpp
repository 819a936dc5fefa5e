#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/records.h"
#include "support/stderr_capture.h"
#include "tamberlo/operation_registry.h"
#include "tracker_fixture.h"

namespace pellith::test {
namespace {

using json::Object;
using std::chrono::seconds;

// The registry on its own: the count read without a lock follows every change (a replacement counts
// once), and the views hold what was put and not yet taken.
TEST(OperationRegistry, CountsAndViewsFollowPutsReplacementsAndTakes) {
  auto entry = [](const char* id, const char* type) {
    ActiveOperation e;
    e.op.ID = id;
    e.op.OperationType = type;
    e.op.Phase = phase::kStarted;
    return e;
  };
  using Counts = std::map<std::string, std::int64_t, std::less<>>;
  OperationRegistry registry;
  registry.Put("a", entry("a", "x"));
  registry.Put("b", entry("b", "x"));
  registry.Put("a", entry("a", "y"));  // in place of the first "a"
  EXPECT_EQ(registry.ActiveCount(), 2);
  EXPECT_EQ(registry.Counts().active, 2);
  EXPECT_EQ(registry.Counts().byType, (Counts{{"x", 1}, {"y", 1}}));

  EXPECT_TRUE(registry.Update("b", [](ActiveOperation& e) { e.op.Phase = phase::kScoring; }));
  EXPECT_FALSE(registry.Update("missing", [](ActiveOperation&) { ADD_FAILURE() << "changed an operation not there"; }));
  EXPECT_EQ(registry.Counts().byPhase, (Counts{{"scoring", 1}, {"started", 1}}));

  auto a = registry.Take("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->op.OperationType, "y");
  EXPECT_FALSE(registry.Take("a").has_value());
  EXPECT_EQ(registry.ActiveCount(), 1);
  auto ops = registry.Snapshot();
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].ID, "b");
  EXPECT_EQ((*ops)[0].Phase, "scoring");

  ASSERT_TRUE(registry.Take("b").has_value());
  EXPECT_EQ(registry.ActiveCount(), 0);
  EXPECT_FALSE(registry.Snapshot().has_value());
  EXPECT_EQ(registry.Counts().active, 0);
}

// A snapshot with a text limit cuts every text of the copies, nested ones included, and leaves the
// operations themselves whole.
TEST(OperationRegistry, SnapshotCutsTextsOfTheCopiesOnly) {
  const std::string longText(40, 'x');
  ActiveOperation e;
  e.op.ID = "id-" + longText;
  e.op.OperationType = "type";
  e.op.Phase = phase::kScoring;
  e.op.EstimatedBeats = 7;
  e.op.Data = Object{
      {"query", longText}, {"top_k", 10}, {"nested", Object{{"k", longText}}}, {"list", json::Array{longText, 1}}};
  OperationRegistry registry;
  registry.Put(e.op.ID, std::move(e));

  auto cut = registry.Snapshot(8);
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), 1u);
  const DecisionOperation& op = (*cut)[0];
  const std::string mark = "\xE2\x80\xA6";
  EXPECT_EQ(op.ID, "id-xxxxx" + mark);
  EXPECT_EQ(op.OperationType, "type");
  EXPECT_EQ(op.Phase, "scoring");
  EXPECT_EQ(op.EstimatedBeats, 7);
  EXPECT_EQ(op.Data, (Object{{"query", "xxxxxxxx" + mark},
                             {"top_k", 10},
                             {"nested", Object{{"k", "xxxxxxxx" + mark}}},
                             {"list", json::Array{"xxxxxxxx" + mark, 1}}}));

  auto whole = registry.Snapshot();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)[0].ID, "id-" + longText);
  EXPECT_EQ((*whole)[0].Data->at("query"), json::Value(longText));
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
