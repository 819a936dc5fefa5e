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

#include "storage/sqlite.h"

namespace {

constexpr int kDecisions = 20000;
constexpr int kAncestors = 2;

// Chosen before anything in the process starts SQLite, so that both runs are explicit about it.
const bool kMemStatus = [] {
  const char* env = std::getenv("PELLITH_BENCH_SQLITE_MEMSTATUS");
  const bool on = env != nullptr && std::string(env) == "1";
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, on ? 1 : 0);
  sqlite3_initialize();
  return on;
}();

std::string DecisionId(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "dr-%06d", n);
  return buf;
}

// A database like the generator's dag, in a temporary directory removed at exit.
class BenchDb {
 public:
  BenchDb() {
    char dirTemplate[] = "/tmp/pellith-store-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) std::abort();
    dir_ = dirTemplate;
    path_ = dir_ + "/bench.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    std::string sql =
        "PRAGMA journal_mode = OFF; BEGIN;"
        "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
        "tags TEXT, timestamp TIMESTAMP);"
        "CREATE TABLE edges (source_id TEXT, target_id TEXT);";
    std::uint64_t x = 42;
    for (int n = 1; n <= kDecisions; ++n) {
      const std::string id = DecisionId(n);
      sql += "INSERT INTO decisions VALUES ('" + id + "', 'Adopt Kafka for billing (" + id +
             ")', 'active', '{\"architect\":true,\"security\":false}', '[\"constraint\",\"high-risk\"]', "
             "'2025-05-01 10:00:00');";
      for (int k = 0; k < kAncestors && n < kDecisions; ++k) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const int ancestor = n + 1 + static_cast<int>((x >> 33) % static_cast<std::uint64_t>(kDecisions - n));
        sql += "INSERT INTO edges VALUES ('" + DecisionId(ancestor) + "', '" + id + "');";
      }
    }
    sql += "CREATE INDEX edges_target_id ON edges(target_id); COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    for (int n = 1; n <= kDecisions; ++n) ids_.push_back(DecisionId(n));
  }
  ~BenchDb() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Ids() const { return ids_; }

 private:
  std::string dir_;
  std::string path_;
  std::vector<std::string> ids_;
};

BenchDb& SharedBenchDb() {
  static BenchDb db;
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
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(state.thread_index() + 1);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    auto summary = store.GetDecisionMetadata(ids[x % ids.size()]);
    if (!summary || !summary->has_value()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(summary);
  }
  SetCounters(state);
}

void BM_StoreWalkStep(benchmark::State& state) {
  auto& store = SharedStore();
  const auto& ids = SharedBenchDb().Ids();
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(state.thread_index() + 1);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::string& id = ids[x % ids.size()];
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
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(state.thread_index() + 1);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::string& id = ids[x % ids.size()];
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
