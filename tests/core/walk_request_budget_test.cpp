// A walk with a budget: it stops between the store's reads once the client has gone or the time is
// up, within a level read decision by decision as between levels, and says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/request_budget.h"
#include "core/walk.h"
#include "support/memory_store.h"

namespace pellith {
namespace {

using test::MakeDecision;
using test::MemoryStore;

// S derives from A0..A49; each Ai from B.
void AddWideGraph(MemoryStore& store) {
  store.AddDecision(MakeDecision("S"));
  store.AddDecision(MakeDecision("B"));
  for (int i = 0; i < 50; ++i) {
    const std::string a = "A" + std::to_string(i);
    store.AddDecision(MakeDecision(a));
    store.AddEdge(a, "S");
    store.AddEdge("B", a);
  }
}

// Reads through a MemoryStore and runs `onRead` before the n-th decision read (counting from 1).
class HookedStore final : public Storage {
 public:
  HookedStore(Storage& inner, std::function<void(int)> onRead) : inner_(inner), onRead_(std::move(onRead)) {}
  Result<std::vector<std::string>> GetAncestors(std::string_view id) override { return inner_.GetAncestors(id); }
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    onRead_(++reads_);
    return inner_.GetDecisionMetadata(id);
  }
  int Reads() const { return reads_; }

 private:
  Storage& inner_;
  std::function<void(int)> onRead_;
  int reads_ = 0;
};

TEST(WalkRequestBudgetTest, AClientGoneInsideALevelStopsItAtTheNextDecision) {
  MemoryStore memory;
  AddWideGraph(memory);
  RequestBudget budget;
  budget.Begin(CoarseNowNs());
  // The client goes while the fifth decision of the walk (the fourth of the wide level) is read.
  HookedStore store(memory, [&](int read) {
    if (read == 5) budget.MarkGone();
  });
  WalkStats stats;
  auto walked = WalkBack(store, "S", "", "", 3, 10, &stats, &budget);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, ErrorKind::kGone);
  EXPECT_EQ(walked.error().message, "client gone");
  EXPECT_EQ(store.Reads(), 5) << "no decision read after the one under way";
  EXPECT_EQ(stats.reached, 5u);
}

TEST(WalkRequestBudgetTest, TimeUpStopsTheWalkBetweenReads) {
  MemoryStore memory;
  AddWideGraph(memory);
  RequestBudget budget;
  budget.Begin(CoarseNowNs());
  budget.Allow(std::chrono::milliseconds(100));
  // Each read takes 20 ms: the 100 ms are up after about five of the 52.
  HookedStore store(memory, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  const auto started = std::chrono::steady_clock::now();
  auto walked = WalkBack(store, "S", "", "", 3, 10, nullptr, &budget);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, ErrorKind::kDeadline);
  EXPECT_EQ(walked.error().message, "bundle deadline exceeded");
  EXPECT_LT(store.Reads(), 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(WalkRequestBudgetTest, ABudgetAlreadySpentReadsNothing) {
  MemoryStore memory;
  AddWideGraph(memory);
  RequestBudget budget;
  budget.Begin(CoarseNowNs() - 2'000'000'000);  // arrived two seconds ago
  budget.Allow(std::chrono::seconds(1));
  auto walked = WalkBack(memory, "S", "", "", 3, 10, nullptr, &budget);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, ErrorKind::kDeadline);
  EXPECT_EQ(memory.MetadataCalls(), 0u);
  EXPECT_EQ(memory.AncestorCalls(), 0u);
}

// A budget that never runs out leaves the walk as it is without one.
TEST(WalkRequestBudgetTest, AnAmpleBudgetChangesNothing) {
  MemoryStore memory;
  AddWideGraph(memory);
  RequestBudget budget;
  budget.Begin(CoarseNowNs());
  budget.Allow(std::chrono::seconds(60));
  auto with = WalkBack(memory, "S", "", "", 3, 10, nullptr, &budget);
  auto without = WalkBack(memory, "S", "", "", 3, 10);
  ASSERT_TRUE(with && without);
  ASSERT_TRUE(*with && *without);
  ASSERT_EQ((*with)->size(), (*without)->size());
  for (std::size_t i = 0; i < (*with)->size(); ++i) EXPECT_EQ((**with)[i].ID, (**without)[i].ID);
}

}  // namespace
}  // namespace pellith
