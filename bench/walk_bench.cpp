// WalkBack over three graph shapes (chain, wide tree, random DAG): over an in-memory Storage of whole
// summaries (the plain calls), over an in-memory Storage of row texts (the row readers, as the SQLite
// store hands them over), which both show the cost of the walk and its heap alone, and over a real
// SQLite file through the service's store, which shows what a bundle's timeline costs in production.
// The databases are written to a temporary directory on first use and removed when the program ends.
//
// The "news" counter is the number of operator new calls per walk (SQLite's own allocations, made
// with malloc, are not counted): the walk's buffers are kept by its thread, so after the first walk
// they are the timeline's summaries and little else.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "core/walk.h"
#include "models/decision.h"
#include "storage/json_columns.h"
#include "storage/sqlite.h"
#include "storage/sqlite_handle.h"
#include "storage/storage.h"

// Counts operator new calls, for the "news" counter.
namespace {
std::atomic<std::uint64_t> gNews{0};
}  // namespace

// g++ cannot tell that these are the pair replacing the global operators, and warns that free meets
// memory from new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using pellith::DecisionRecordSummary;
using pellith::Result;
using pellith::Storage;

// ---- Graph shapes ----

struct Graph {
  std::vector<DecisionRecordSummary> decisions;
  std::vector<std::pair<std::string, std::string>> edges;  // (source = ancestor, target)
  std::string start;
};

enum class ShapeKind { kChain, kWideTree, kRandomDag };

struct Shape {
  std::string name;
  ShapeKind kind;
  int size;    // chain length, tree depth or DAG node count
  int fanout;  // ancestors per decision (tree, DAG)
  std::int64_t maxHops;
  std::int64_t topK;
};

std::string DecisionId(std::size_t n) { return fmt::format("dr-{:06}", n); }

DecisionRecordSummary MakeSummary(std::size_t n) {
  static constexpr const char* kStates[] = {"completed", "active", "pending", "validated", "implementing", "proposed"};
  DecisionRecordSummary d;
  d.ID = DecisionId(n);
  d.Statement = fmt::format("Adopt option {} for the storage layer after the review of alternatives", n);
  d.LifecycleState = kStates[n % std::size(kStates)];
  d.Timestamp = "2024-05-01T10:00:00Z";
  d.Tags = std::vector<std::string>{"constraint", n % 7 == 0 ? "high-risk" : "backend"};
  d.RoleExposure = std::map<std::string, bool>{{"architect", true}, {"cfo", n % 2 == 0}};
  return d;
}

Graph BuildGraph(const Shape& shape) {
  Graph g;
  g.start = DecisionId(0);
  switch (shape.kind) {
    case ShapeKind::kChain:
      for (int i = 0; i < shape.size; ++i) g.decisions.push_back(MakeSummary(i));
      for (int i = 0; i + 1 < shape.size; ++i) g.edges.emplace_back(DecisionId(i + 1), DecisionId(i));
      break;
    case ShapeKind::kWideTree: {
      // Node k's ancestors are k * fanout + 1 ... k * fanout + fanout, for `size` levels below the root.
      std::size_t count = 1;
      std::size_t level = 1;
      for (int d = 0; d < shape.size; ++d) count += (level *= static_cast<std::size_t>(shape.fanout));
      for (std::size_t i = 0; i < count; ++i) g.decisions.push_back(MakeSummary(i));
      for (std::size_t child = 1; child < count; ++child) {
        g.edges.emplace_back(DecisionId(child), DecisionId((child - 1) / static_cast<std::size_t>(shape.fanout)));
      }
      break;
    }
    case ShapeKind::kRandomDag: {
      // Each decision derives from `fanout` older ones (higher numbers), so the graph has no cycle but
      // many shared ancestors. The seed is fixed so every run walks the same graph.
      // Ancestors are drawn from the next kWindow decisions, so the walk widens over several hops.
      constexpr int kWindow = 2000;
      std::mt19937_64 rng(20240501);
      for (int i = 0; i < shape.size; ++i) g.decisions.push_back(MakeSummary(i));
      for (int i = 0; i + 1 < shape.size; ++i) {
        std::uniform_int_distribution<int> pick(i + 1, std::min(shape.size - 1, i + kWindow));
        for (int e = 0; e < shape.fanout; ++e) g.edges.emplace_back(DecisionId(pick(rng)), DecisionId(i));
      }
      break;
    }
  }
  return g;
}

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> kAll = {
      {"chain/1000", ShapeKind::kChain, 1000, 1, 1000, 10},
      {"chain/1000/all", ShapeKind::kChain, 1000, 1, 1000, 1000},
      {"wide_tree/fanout8/hops3", ShapeKind::kWideTree, 4, 8, 3, 50},
      {"wide_tree/fanout8/hops4/all", ShapeKind::kWideTree, 4, 8, 4, 5000},
      {"random_dag/20000x3/hops8", ShapeKind::kRandomDag, 20000, 3, 8, 100},
      {"random_dag/20000x3/hops8/all", ShapeKind::kRandomDag, 20000, 3, 8, 20000},
  };
  return kAll;
}

// ---- In-memory store: read-only after construction, so safe for concurrent calls ----

// The ancestor lists both in-memory stores serve.
class BenchAncestorStore : public Storage {
 public:
  explicit BenchAncestorStore(const Graph& g) {
    for (const auto& [source, target] : g.edges) ancestors_[target].push_back(source);
  }

  Result<std::vector<std::string>> GetAncestors(std::string_view id) override {
    auto found = ancestors_.find(std::string(id));
    if (found == ancestors_.end()) return std::vector<std::string>{};
    return found->second;
  }

 protected:
  std::unordered_map<std::string, std::vector<std::string>> ancestors_;
};

class BenchMemoryStore final : public BenchAncestorStore {
 public:
  explicit BenchMemoryStore(const Graph& g) : BenchAncestorStore(g) {
    for (const auto& d : g.decisions) decisions_.emplace(d.ID, d);
  }

  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    auto found = decisions_.find(std::string(id));
    if (found == decisions_.end()) return std::optional<DecisionRecordSummary>{};
    return std::optional<DecisionRecordSummary>{found->second};
  }

 private:
  std::unordered_map<std::string, DecisionRecordSummary> decisions_;
};

// ---- In-memory store of row texts: the walk's row readers, as the SQLite store serves them ----

std::string TagsJson(const DecisionRecordSummary& d);
std::string RoleExposureJson(const DecisionRecordSummary& d);

class BenchRowStore final : public BenchAncestorStore {
 public:
  explicit BenchRowStore(const Graph& g) : BenchAncestorStore(g) {
    for (const auto& d : g.decisions) {
      rows_.emplace(d.ID, Texts{d.ID, d.Timestamp, d.Statement, d.LifecycleState, RoleExposureJson(d), TagsJson(d)});
    }
  }

  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    auto found = rows_.find(std::string(id));
    if (found == rows_.end()) return std::optional<DecisionRecordSummary>{};
    return std::optional<DecisionRecordSummary>{pellith::SummaryFromRowText(found->second.View())};
  }

  Result<bool> ReadDecisionForWalk(std::string_view id, pellith::DecisionRowSink& sink) override {
    auto found = rows_.find(std::string(id));
    if (found == rows_.end()) return false;
    const pellith::DecisionRowText row = found->second.View();
    if (auto ok = pellith::CheckRoleExposure(row.RoleExposure); !ok) return std::unexpected(ok.error());
    if (auto ok = pellith::CheckTags(row.Tags); !ok) return std::unexpected(ok.error());
    sink.Row(row);
    return true;
  }

  pellith::Status ReadAncestorsForWalk(std::string_view id, pellith::AncestorSink& sink) override {
    auto found = ancestors_.find(std::string(id));
    if (found != ancestors_.end()) {
      for (const std::string& a : found->second) sink.Ancestor(a);
    }
    return pellith::Ok();
  }

 private:
  struct Texts {
    std::string id, timestamp, statement, state, roles, tags;
    pellith::DecisionRowText View() const { return {id, timestamp, statement, state, roles, tags}; }
  };
  std::unordered_map<std::string, Texts> rows_;
};

// ---- SQLite databases ----

// The temporary directory of this run; removed with everything in it at exit.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / fmt::format("pellith-walk-bench-{}", ::getpid());
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

ScratchDir& Scratch() {
  static ScratchDir dir;
  return dir;
}

using DbHandle = pellith::SqliteDb;
using StmtHandle = pellith::SqliteStatement;

pellith::Status Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return pellith::Fail(fmt::format("{}: {}", sql, text));
  }
  return pellith::Ok();
}

Result<StmtHandle> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return pellith::Fail(fmt::format("prepare {}: {}", sql, sqlite3_errmsg(db)));
  }
  return StmtHandle(stmt);
}

std::string TagsJson(const DecisionRecordSummary& d) {
  std::string text = "[";
  for (std::size_t i = 0; i < d.Tags->size(); ++i) text += fmt::format("{}\"{}\"", i ? "," : "", (*d.Tags)[i]);
  return text + "]";
}

std::string RoleExposureJson(const DecisionRecordSummary& d) {
  std::string text = "{";
  bool first = true;
  for (const auto& [role, exposed] : *d.RoleExposure) {
    text += fmt::format("{}\"{}\":{}", first ? "" : ",", role, exposed);
    first = false;
  }
  return text + "}";
}

pellith::Status BindText(sqlite3* db, sqlite3_stmt* stmt, int column, const std::string& text) {
  if (sqlite3_bind_text(stmt, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return pellith::Fail(sqlite3_errmsg(db));
  }
  return pellith::Ok();
}

pellith::Status StepInsert(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) return pellith::Fail(fmt::format("insert: {}", sqlite3_errmsg(db)));
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return pellith::Ok();
}

pellith::Status WriteDatabase(const std::string& path, const Graph& g) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) return pellith::Fail(fmt::format("open {}: {}", path, raw ? sqlite3_errmsg(raw) : "no memory"));

  for (const char* sql : {
           "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
           "tags TEXT, timestamp TIMESTAMP)",
           "CREATE TABLE edges (source_id TEXT, target_id TEXT)",
           "CREATE INDEX idx_edges_target ON edges(target_id)",
           "BEGIN",
       }) {
    if (auto s = Exec(db.get(), sql); !s) return s;
  }

  auto decision = Prepare(db.get(),
                          "INSERT INTO decisions (id, statement, lifecycle_state, role_exposure, tags, timestamp) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
  if (!decision) return std::unexpected(decision.error());
  for (const auto& d : g.decisions) {
    const std::string columns[] = {d.ID,        d.Statement,          d.LifecycleState, RoleExposureJson(d),
                                   TagsJson(d), "2024-05-01 10:00:00"};
    for (int i = 0; i < 6; ++i) {
      if (auto s = BindText(db.get(), decision->get(), i + 1, columns[i]); !s) return s;
    }
    if (auto s = StepInsert(db.get(), decision->get()); !s) return s;
  }

  auto edge = Prepare(db.get(), "INSERT INTO edges (source_id, target_id) VALUES (?, ?)");
  if (!edge) return std::unexpected(edge.error());
  for (const auto& [source, target] : g.edges) {
    if (auto s = BindText(db.get(), edge->get(), 1, source); !s) return s;
    if (auto s = BindText(db.get(), edge->get(), 2, target); !s) return s;
    if (auto s = StepInsert(db.get(), edge->get()); !s) return s;
  }
  return Exec(db.get(), "COMMIT");
}

// ---- Per-shape fixtures, built on first use ----

struct ShapeData {
  Graph graph;
  std::unique_ptr<BenchMemoryStore> memory;
  std::unique_ptr<BenchRowStore> rows;
  std::unique_ptr<Storage> sqlite;
  std::string sqliteError;
  bool sqliteTried = false;
};

ShapeData& DataFor(const Shape& shape) {
  static std::map<std::string, ShapeData> cache;
  auto [it, inserted] = cache.try_emplace(shape.name);
  if (inserted) {
    it->second.graph = BuildGraph(shape);
    it->second.memory = std::make_unique<BenchMemoryStore>(it->second.graph);
    it->second.rows = std::make_unique<BenchRowStore>(it->second.graph);
  }
  return it->second;
}

Storage* SqliteStoreFor(const Shape& shape, std::string& error) {
  ShapeData& data = DataFor(shape);
  if (!data.sqliteTried) {
    data.sqliteTried = true;
    std::string file = shape.name;
    for (char& c : file) {
      if (c == '/') c = '_';
    }
    const std::string path = (Scratch().Path() / (file + ".db")).string();
    if (auto written = WriteDatabase(path, data.graph); !written) {
      data.sqliteError = "writing the database failed: " + written.error().message;
    } else if (auto store = pellith::NewSQLiteStore(path); !store) {
      data.sqliteError = "opening the store failed: " + store.error().message;
    } else {
      data.sqlite = std::move(*store);
    }
  }
  error = data.sqliteError;
  return data.sqlite.get();
}

void RunWalk(benchmark::State& state, Storage& store, const Shape& shape, const std::string& start) {
  std::size_t returned = 0;
  const std::uint64_t newsBefore = gNews.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto timeline = pellith::WalkBack(store, start, "", "architect", shape.maxHops, shape.topK);
    returned = timeline && *timeline ? (*timeline)->size() : 0;
    benchmark::DoNotOptimize(timeline);
  }
  state.counters["returned"] = static_cast<double>(returned);
  state.counters["news"] = benchmark::Counter(static_cast<double>(gNews.load(std::memory_order_relaxed) - newsBefore),
                                              benchmark::Counter::kAvgIterations);
}

void BM_WalkMemory(benchmark::State& state, const Shape& shape) {
  ShapeData& data = DataFor(shape);
  RunWalk(state, *data.memory, shape, data.graph.start);
}

void BM_WalkRows(benchmark::State& state, const Shape& shape) {
  ShapeData& data = DataFor(shape);
  RunWalk(state, *data.rows, shape, data.graph.start);
}

void BM_WalkSqLite(benchmark::State& state, const Shape& shape) {
  std::string error;
  Storage* store = SqliteStoreFor(shape, error);
  if (store == nullptr) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  RunWalk(state, *store, shape, DataFor(shape).graph.start);
}

const bool kRegistered = [] {
  for (const Shape& shape : Shapes()) {
    benchmark::RegisterBenchmark(("BM_WalkMemory/" + shape.name).c_str(), BM_WalkMemory, shape)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_WalkRows/" + shape.name).c_str(), BM_WalkRows, shape)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_WalkSQLite/" + shape.name).c_str(), BM_WalkSqLite, shape)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
