// What a bundle's read scope costs on the SQLite store: BeginRead and the scope's end alone
// (BM_ReadScope: the check of the file, BEGIN, COMMIT), with one lookup inside (BM_ReadScopeLookup),
// and with the start lookup and the walk of a typical bundle inside (BM_ScopedWalk: max_hops 3,
// top_k 10 on a 10,000-decision DAG with 2 ancestors each, edges indexed). Each runs on a plain path,
// whose file the store checks for a replacement once per scope, and on the same file named by a
// file: URI, which it does not check, so the difference between the two is the check. BM_StatPath
// is the bare stat(2) of the path.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_graph_db.h"
#include "core/walk.h"
#include "storage/sqlite.h"

namespace {

constexpr int kDecisions = 10000;
constexpr int kAncestors = 2;

using pellith::bench::DecisionId;
using pellith::bench::ThreadIdPicker;

const pellith::bench::TempGraphDb& SharedBenchDb() {
  // Each decision derives from older ones near it, as the generator's dag does.
  static pellith::bench::TempGraphDb db({
      .dirPrefix = "pellith-scope-bench",
      .decisions = kDecisions,
      .ancestors = kAncestors,
      .span = 50,
  });
  return db;
}

std::unique_ptr<pellith::SQLiteStore> OpenStore(const std::string& path) {
  auto store = pellith::NewSQLiteStore(path);
  if (!store) std::abort();
  return std::move(*store);
}

// The store on the plain path (checked for a replacement) or on the file: URI (not checked).
pellith::SQLiteStore& Store(bool watched) {
  static std::unique_ptr<pellith::SQLiteStore> plain = OpenStore(SharedBenchDb().Path());
  static std::unique_ptr<pellith::SQLiteStore> uri = OpenStore("file:" + SharedBenchDb().Path());
  return watched ? *plain : *uri;
}

void BM_ReadScope(benchmark::State& state) {
  auto& store = Store(state.range(0) == 1);
  for (auto _ : state) {
    auto read = store.BeginRead();
    if (!read || *read == nullptr) state.SkipWithError("no read scope");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadScopeLookup(benchmark::State& state) {
  auto& store = Store(state.range(0) == 1);
  ThreadIdPicker pick(state.thread_index());
  for (auto _ : state) {
    auto read = store.BeginRead();
    auto summary = store.GetDecisionMetadata(DecisionId(static_cast<int>(pick.Next(kDecisions)) + 1));
    if (!read || !summary || !summary->has_value()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(summary);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScopedWalk(benchmark::State& state) {
  auto& store = Store(state.range(0) == 1);
  ThreadIdPicker pick(state.thread_index());
  std::int64_t reached = 0;
  for (auto _ : state) {
    const std::string start = DecisionId(static_cast<int>(pick.Next(kDecisions / 2)) + 1);
    auto read = store.BeginRead();
    auto summary = store.GetDecisionMetadata(start);
    auto timeline = pellith::WalkBack(store, start, "", "", 3, 10);
    if (!read || !summary || !summary->has_value() || !timeline || !*timeline) state.SkipWithError("walk failed");
    reached += static_cast<std::int64_t>((*timeline)->size());
    benchmark::DoNotOptimize(timeline);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["timeline"] = benchmark::Counter(static_cast<double>(reached), benchmark::Counter::kAvgIterations);
}

void BM_StatPath(benchmark::State& state) {
  const std::string& path = SharedBenchDb().Path();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    benchmark::DoNotOptimize(st.st_ino);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadScope)->ArgName("watched")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadScopeLookup)->ArgName("watched")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScopedWalk)->ArgName("watched")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StatPath)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
