// The SQLite store under concurrent load: one store shared by 1..N threads, each iteration one
// metadata lookup (BM_StoreMetadata), or a walk's pair of calls for one decision through the plain
// calls (BM_StoreWalkStep) or through the row readers the walk uses (BM_StoreWalkRead).
//
// SQLite's memory statistics take one process-wide mutex on every allocation. The store switches
// them off before SQLite starts; to measure what that is worth, run the benchmark twice:
//
//   bench/sqlite_store_bench                                     # statistics off (the store's choice)
//   PELLITH_BENCH_SQLITE_MEMSTATUS=1 bench/sqlite_store_bench    # statistics on (SQLite's default)
//
// The "memstatus" counter of each result says which setting was in force.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_graph_db.h"
#include "storage/sqlite.h"

namespace {

constexpr int kDecisions = 20000;
constexpr int kAncestors = 2;

using pellith::bench::ThreadIdPicker;

// Chosen before anything in the process starts SQLite, so that both runs are explicit about it.
const bool kMemStatus = [] {
  const char* env = std::getenv("PELLITH_BENCH_SQLITE_MEMSTATUS");
  const bool on = env != nullptr && std::string(env) == "1";
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, on ? 1 : 0);
  sqlite3_initialize();
  return on;
}();

const pellith::bench::TempGraphDb& SharedBenchDb() {
  static pellith::bench::TempGraphDb db({
      .dirPrefix = "pellith-store-bench",
      .decisions = kDecisions,
      .ancestors = kAncestors,
      .statementNamesId = true,
      .roleExposure = R"({"architect":true,"security":false})",
      .tags = R"(["constraint","high-risk"])",
  });
  return db;
}

pellith::SQLiteStore& SharedStore() {
  static std::unique_ptr<pellith::SQLiteStore> store = [] {
    auto s = pellith::NewSQLiteStore(SharedBenchDb().Path());
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *store;
}

void SetCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["memstatus"] = benchmark::Counter(kMemStatus ? 1 : 0, benchmark::Counter::kAvgThreads);
}

void BM_StoreMetadata(benchmark::State& state) {
  auto& store = SharedStore();
  const auto& ids = SharedBenchDb().Ids();
  ThreadIdPicker pick(state.thread_index());
  for (auto _ : state) {
    auto summary = store.GetDecisionMetadata(ids[pick.Next(ids.size())]);
    if (!summary || !summary->has_value()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(summary);
  }
  SetCounters(state);
}

void BM_StoreWalkStep(benchmark::State& state) {
  auto& store = SharedStore();
  const auto& ids = SharedBenchDb().Ids();
  ThreadIdPicker pick(state.thread_index());
  for (auto _ : state) {
    const std::string& id = ids[pick.Next(ids.size())];
    auto summary = store.GetDecisionMetadata(id);
    auto ancestors = store.GetAncestors(id);
    if (!summary || !ancestors) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(ancestors);
  }
  SetCounters(state);
}

// Takes the row and the ids as a walk that keeps the decision does: copies of the texts.
class CopyingSink final : public pellith::DecisionRowSink, public pellith::AncestorSink {
 public:
  void Row(const pellith::DecisionRowText& row) override {
    bytes_ += row.ID.size() + row.Timestamp.size() + row.Statement.size() + row.LifecycleState.size() +
              row.RoleExposure.size() + row.Tags.size();
  }
  void Summary(pellith::DecisionRecordSummary&& summary) override { bytes_ += summary.ID.size(); }
  void Ancestor(std::string_view id) override { bytes_ += id.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

void BM_StoreWalkRead(benchmark::State& state) {
  auto& store = SharedStore();
  const auto& ids = SharedBenchDb().Ids();
  CopyingSink sink;
  ThreadIdPicker pick(state.thread_index());
  for (auto _ : state) {
    const std::string& id = ids[pick.Next(ids.size())];
    auto found = store.ReadDecisionForWalk(id, sink);
    auto ancestors = store.ReadAncestorsForWalk(id, sink);
    if (!found || !*found || !ancestors) state.SkipWithError("lookup failed");
  }
  benchmark::DoNotOptimize(sink.Bytes());
  SetCounters(state);
}

BENCHMARK(BM_StoreMetadata)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(14)->UseRealTime();
BENCHMARK(BM_StoreWalkStep)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(14)->UseRealTime();
BENCHMARK(BM_StoreWalkRead)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(14)->UseRealTime();

}  // namespace
