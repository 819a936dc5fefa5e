// Store floor: the SQLite work of one bundle request and nothing else, done directly with the SQLite
// C API. For each start id it reads the start decision once, then walks its ancestors breadth-first
// (visited set, hop limit) with two reused prepared statements per reached decision, exactly the
// queries the service's store runs. The service's cost per request divided by this program's cost per
// walk shows what the layers above the store add. With --walk-transaction each walk runs in one read
// transaction, as the service runs each bundle; that is the floor its goals are measured against.
//
// Process-wide SQLite settings are chosen on the command line so their effect can be measured:
// --sqlite-defaults leaves SQLite as it starts, --service-settings applies what the service applies,
// and the single switches (--memstatus, --threading, --mmap) try one setting at a time.
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "floor_support.h"
#include "storage/sqlite_handle.h"

namespace {

using pellith::Error;
using pellith::Fail;
using pellith::Result;
using pellith::Status;
using pellith::bench::CpuSeconds;
using pellith::bench::ParseNumber;
using pellith::bench::PeakRssKib;
using pellith::bench::ReadStartIDs;
using Clock = std::chrono::steady_clock;

constexpr const char* kMetadataSQL =
    "SELECT id, statement, lifecycle_state, role_exposure, tags, timestamp FROM decisions WHERE id = ?";
constexpr const char* kAncestorsSQL = "SELECT source_id FROM edges WHERE target_id = ?";
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
// The connection pragmas of the service's store, in its order.
constexpr const char* kConnectionPragmas[] = {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                                              "PRAGMA synchronous = NORMAL;"};

using DbHandle = pellith::SqliteDb;
using StmtHandle = pellith::SqliteStatement;

// Resets a statement on every way out of a query, so the next bind starts clean and the read lock
// of an autocommit statement is released as soon as the query is done.
class StmtReset {
 public:
  explicit StmtReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  StmtReset(const StmtReset&) = delete;
  StmtReset& operator=(const StmtReset&) = delete;
  ~StmtReset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_;
};

enum class Threading { kUnset, kSerialized, kMultiThread };

struct ProcessSettings {
  std::optional<bool> memstatus;            // SQLITE_CONFIG_MEMSTATUS
  Threading threading = Threading::kUnset;  // SQLITE_CONFIG_SERIALIZED / SQLITE_CONFIG_MULTITHREAD
  std::optional<sqlite3_int64> mmapSize;    // SQLITE_CONFIG_MMAP_SIZE (default and limit)
  std::string name = "sqlite-defaults";
};

// What the service applies before it opens its first connection. Memory statistics take one
// process-wide mutex around every allocation, and this SQLite is built without lookaside, so with
// them on every thread's every query meets every other thread on that mutex.
ProcessSettings ServiceSettings() {
  ProcessSettings s;
  s.memstatus = false;
  s.name = "service-settings";
  return s;
}

struct Options {
  std::string dbPath;
  int maxHops = 3;
  std::string startIdsFile;
  int randomStarts = 0;
  std::uint64_t seed = 1;
  unsigned threads = 1;
  double durationSeconds = 0;
  long walks = 0;
  double warmupSeconds = 0.5;
  ProcessSettings settings;
  std::vector<std::string> extraPragmas;
  bool walkTransaction = false;
};

Status ApplyProcessSettings(const ProcessSettings& s) {
  if (s.threading != Threading::kUnset) {
    int rc =
        sqlite3_config(s.threading == Threading::kSerialized ? SQLITE_CONFIG_SERIALIZED : SQLITE_CONFIG_MULTITHREAD);
    if (rc != SQLITE_OK) return Fail("sqlite3_config(threading) failed: " + std::string(sqlite3_errstr(rc)));
  }
  if (s.memstatus) {
    int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, *s.memstatus ? 1 : 0);
    if (rc != SQLITE_OK) return Fail("sqlite3_config(memstatus) failed: " + std::string(sqlite3_errstr(rc)));
  }
  if (s.mmapSize) {
    int rc = sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, *s.mmapSize, *s.mmapSize);
    if (rc != SQLITE_OK) return Fail("sqlite3_config(mmap_size) failed: " + std::string(sqlite3_errstr(rc)));
  }
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return Fail("sqlite3_initialize failed: " + std::string(sqlite3_errstr(rc)));
  return pellith::Ok();
}

std::string_view ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt, col);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))};
}

// Counts of one walk.
struct WalkCounts {
  long reached = 0;  // decisions whose metadata row was found
  long queries = 0;
  long errors = 0;
};

class Connection {
 public:
  static Result<Connection> Open(const std::string& path, const std::vector<std::string>& extraPragmas) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
      return Fail("failed to open " + path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    }
    std::vector<std::string> pragmas(std::begin(kConnectionPragmas), std::end(kConnectionPragmas));
    pragmas.insert(pragmas.end(), extraPragmas.begin(), extraPragmas.end());
    for (const auto& pragma : pragmas) {
      if (sqlite3_exec(db.get(), pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Fail("failed to run " + pragma + ": " + sqlite3_errmsg(db.get()));
      }
    }
    auto metadata = Prepare(db.get(), kMetadataSQL);
    if (!metadata) return std::unexpected(metadata.error());
    auto ancestors = Prepare(db.get(), kAncestorsSQL);
    if (!ancestors) return std::unexpected(ancestors.error());
    Connection c;
    c.db_ = std::move(db);
    c.metadata_ = std::move(*metadata);
    c.ancestors_ = std::move(*ancestors);
    return c;
  }

  // Reads one decision's six columns as text. True when the row exists.
  Result<bool> ReadMetadata(std::string_view id, std::size_t& bytesRead) {
    sqlite3_stmt* stmt = metadata_.get();
    StmtReset reset(stmt);
    if (sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC) != SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_.get()));
    }
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return Fail(sqlite3_errmsg(db_.get()));
    for (int col = 0; col < 6; ++col) {
      if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return Fail("NULL in column " + std::to_string(col));
      bytesRead += ColumnText(stmt, col).size();
    }
    return true;
  }

  // Appends the ancestor ids of `id` in the order the database yields them.
  Status ReadAncestors(std::string_view id, std::vector<std::string>& out) {
    sqlite3_stmt* stmt = ancestors_.get();
    StmtReset reset(stmt);
    if (sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC) != SQLITE_OK) {
      return Fail(sqlite3_errmsg(db_.get()));
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return Fail("NULL source_id");
      out.emplace_back(ColumnText(stmt, 0));
    }
    return pellith::Ok();
  }

  Status Exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(sqlite3_errmsg(db_.get()));
    return pellith::Ok();
  }

  sqlite3* Db() const { return db_.get(); }

  // Bytes of page cache this connection holds now.
  long CacheUsedBytes() const {
    int current = 0;
    int highwater = 0;
    if (sqlite3_db_status(db_.get(), SQLITE_DBSTATUS_CACHE_USED, &current, &highwater, 0) != SQLITE_OK) return 0;
    return current;
  }

 private:
  static Result<StmtHandle> Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      return Fail(std::string("failed to prepare ") + sql + ": " + sqlite3_errmsg(db));
    }
    return StmtHandle(raw);
  }

  DbHandle db_;
  StmtHandle metadata_;
  StmtHandle ancestors_;
};

// One thread's reusable walk state, so a walk allocates only for the ids it copies. Aligned to its own
// cache lines: walkers sit side by side in one vector and each thread writes its own on every row.
class alignas(128) Walker {
 public:
  explicit Walker(Connection conn) : conn_(std::move(conn)) {}

  // One request's store work. Returns false when `deadline` passed before the walk was done (the
  // walk is then abandoned and must not be counted).
  bool Walk(const std::string& startID, int maxHops, Clock::time_point deadline, bool inTransaction,
            WalkCounts& counts) {
    if (inTransaction && !conn_.Exec("BEGIN")) ++counts.errors;
    bool done = WalkQueries(startID, maxHops, deadline, counts);
    if (inTransaction && !conn_.Exec("COMMIT")) ++counts.errors;
    return done;
  }

  std::size_t BytesRead() const { return bytes_; }
  long CacheUsedBytes() const { return conn_.CacheUsedBytes(); }

 private:
  bool WalkQueries(const std::string& startID, int maxHops, Clock::time_point deadline, WalkCounts& counts) {
    // The bundle endpoint's existence check of the start decision.
    ++counts.queries;
    auto start = conn_.ReadMetadata(startID, bytes_);
    if (!start) ++counts.errors;
    if (!start || !*start) return true;

    visited_.clear();
    queue_.clear();
    visited_.insert(startID);
    queue_.emplace_back(startID, 0);
    while (!queue_.empty()) {
      // A clock read costs a few tens of nanoseconds against microseconds per query.
      if (Clock::now() > deadline) return false;
      auto [id, depth] = std::move(queue_.front());
      queue_.pop_front();
      if (depth > maxHops) continue;
      ++counts.queries;
      auto found = conn_.ReadMetadata(id, bytes_);
      if (!found) ++counts.errors;
      if (!found || !*found) continue;
      ++counts.reached;
      ancestors_.clear();
      ++counts.queries;
      if (!conn_.ReadAncestors(id, ancestors_)) {
        ++counts.errors;
        continue;
      }
      for (auto& ancestor : ancestors_) {
        if (visited_.insert(ancestor).second) queue_.emplace_back(std::move(ancestor), depth + 1);
      }
    }
    return true;
  }

  Connection conn_;
  std::unordered_set<std::string> visited_;
  std::deque<std::pair<std::string, int>> queue_;
  std::vector<std::string> ancestors_;
  std::size_t bytes_ = 0;
};

struct ThreadTotals {
  long walks = 0;
  long abandoned = 0;
  long abandonedReached = 0;  // decisions reached by abandoned walks before they stopped
  double wallSeconds = 0;     // summed time inside completed walks
  WalkCounts counts;
};

Result<std::vector<std::string>> RandomStartIDs(const Options& opt) {
  auto conn = Connection::Open(opt.dbPath, {});
  if (!conn) return std::unexpected(conn.error());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn->Db(), "SELECT id FROM decisions ORDER BY rowid", -1, &raw, nullptr) != SQLITE_OK) {
    return Fail(std::string("failed to list decisions: ") + sqlite3_errmsg(conn->Db()));
  }
  StmtHandle stmt(raw);
  std::vector<std::string> all;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) all.emplace_back(ColumnText(stmt.get(), 0));
  if (all.empty()) return Fail("the database holds no decisions");
  std::mt19937_64 rng(opt.seed);
  std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(opt.randomStarts));
  for (int i = 0; i < opt.randomStarts; ++i) ids.push_back(all[pick(rng)]);
  return ids;
}

void Usage(FILE* out) {
  std::fputs(
      "usage: store_floor --db PATH [--max-hops N] (--start-ids FILE | --random-starts N [--seed S])\n"
      "                   [--threads T] (--duration SECONDS | --walks N) [--warmup SECONDS]\n"
      "                   [--sqlite-defaults | --service-settings] [--memstatus 0|1]\n"
      "                   [--threading serialized|multithread] [--mmap BYTES] [--pragma SQL]\n"
      "                   [--walk-transaction]\n"
      "Does the store work of bundle requests directly with SQLite and prints walks/s, wall and CPU\n"
      "cost per walk and decisions reached per walk. --threads 0 means one per core. The last line\n"
      "(\"result: key=value ...\") is meant for scripts.\n"
      "  --sqlite-defaults   no process-wide sqlite3_config call (the default)\n"
      "  --service-settings  the process-wide settings the service applies (memstatus 0)\n"
      "  --memstatus, --threading, --mmap   one process-wide setting each, on top of the above\n"
      "  --pragma SQL        one more statement run on every connection after the service's pragmas\n"
      "  --walk-transaction  wrap each walk in one read transaction, as the service wraps each\n"
      "                      bundle (without it every query is its own autocommit transaction)\n",
      out);
}

Result<Options> ParseOptions(int argc, char** argv) {
  Options opt;
  bool haveDefaults = false;
  bool haveService = false;
  ProcessSettings single;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= argc) return Fail(std::string(arg) + " needs a value");
      return std::string_view(argv[++i]);
    };
    auto number = [&](auto& out) -> Status {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (!ParseNumber(*v, out)) return Fail("bad number for " + std::string(arg) + ": " + std::string(*v));
      return pellith::Ok();
    };
    Status st = pellith::Ok();
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (arg == "--db") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      opt.dbPath = *v;
    } else if (arg == "--max-hops") {
      st = number(opt.maxHops);
    } else if (arg == "--start-ids") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      opt.startIdsFile = *v;
    } else if (arg == "--random-starts") {
      st = number(opt.randomStarts);
    } else if (arg == "--seed") {
      st = number(opt.seed);
    } else if (arg == "--threads") {
      st = number(opt.threads);
    } else if (arg == "--duration") {
      st = number(opt.durationSeconds);
    } else if (arg == "--walks") {
      st = number(opt.walks);
    } else if (arg == "--warmup") {
      st = number(opt.warmupSeconds);
    } else if (arg == "--sqlite-defaults") {
      haveDefaults = true;
    } else if (arg == "--service-settings") {
      haveService = true;
    } else if (arg == "--memstatus") {
      int on = 0;
      st = number(on);
      single.memstatus = on != 0;
    } else if (arg == "--threading") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (*v == "serialized") {
        single.threading = Threading::kSerialized;
      } else if (*v == "multithread") {
        single.threading = Threading::kMultiThread;
      } else {
        return Fail("--threading takes serialized or multithread");
      }
    } else if (arg == "--mmap") {
      sqlite3_int64 bytes = 0;
      st = number(bytes);
      single.mmapSize = bytes;
    } else if (arg == "--pragma") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      opt.extraPragmas.emplace_back(*v);
    } else if (arg == "--walk-transaction") {
      opt.walkTransaction = true;
    } else {
      return Fail("unknown option " + std::string(arg));
    }
    if (!st) return std::unexpected(st.error());
  }
  if (opt.dbPath.empty()) return Fail("--db is required");
  if (opt.startIdsFile.empty() == (opt.randomStarts <= 0)) return Fail("give one of --start-ids or --random-starts");
  if ((opt.durationSeconds > 0) == (opt.walks > 0)) return Fail("give one of --duration or --walks");
  if (haveDefaults && haveService) return Fail("--sqlite-defaults and --service-settings exclude each other");
  if (opt.warmupSeconds < 0) return Fail("--warmup must not be negative");
  if (opt.threads == 0) opt.threads = std::max(1u, std::thread::hardware_concurrency());

  opt.settings = haveService ? ServiceSettings() : ProcessSettings{};
  std::string extra;
  if (single.memstatus) {
    opt.settings.memstatus = single.memstatus;
    extra += std::string(extra.empty() ? "" : ",") + "memstatus=" + (*single.memstatus ? "1" : "0");
  }
  if (single.threading != Threading::kUnset) {
    opt.settings.threading = single.threading;
    extra += std::string(extra.empty() ? "" : ",") +
             "threading=" + (single.threading == Threading::kSerialized ? "serialized" : "multithread");
  }
  if (single.mmapSize) {
    opt.settings.mmapSize = single.mmapSize;
    extra += std::string(extra.empty() ? "" : ",") + "mmap=" + std::to_string(*single.mmapSize);
  }
  if (!extra.empty()) opt.settings.name += "+" + extra;
  return opt;
}

int Run(const Options& opt) {
  if (auto st = ApplyProcessSettings(opt.settings); !st) {
    std::fprintf(stderr, "store_floor: %s\n", st.error().message.c_str());
    return 1;
  }
  auto ids = opt.startIdsFile.empty() ? RandomStartIDs(opt) : ReadStartIDs(opt.startIdsFile);
  if (!ids) {
    std::fprintf(stderr, "store_floor: %s\n", ids.error().message.c_str());
    return 1;
  }

  std::vector<Walker> walkers;
  walkers.reserve(opt.threads);
  for (unsigned t = 0; t < opt.threads; ++t) {
    auto conn = Connection::Open(opt.dbPath, opt.extraPragmas);
    if (!conn) {
      std::fprintf(stderr, "store_floor: %s\n", conn.error().message.c_str());
      return 1;
    }
    walkers.emplace_back(std::move(*conn));
  }

  const bool timed = opt.durationSeconds > 0;
  // Walks under way at the end of a timed run may finish within this much more time; after it they
  // are abandoned, so a run stays bounded even when single walks take longer than the run.
  const auto grace = std::chrono::duration<double>(std::max(opt.durationSeconds, 5.0));
  std::atomic<long> nextWalk{0};
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring
  std::atomic<unsigned> warmedUp{0};
  std::mutex totalsMutex;
  ThreadTotals totals;
  Clock::time_point warmupEnd;
  Clock::time_point measureEnd;
  Clock::time_point hardEnd;

  auto worker = [&](Walker& walker, unsigned index) {
    ThreadTotals mine;
    long walkNo = static_cast<long>(index);  // warm-up walks spread over the list
    while (opt.warmupSeconds > 0 && Clock::now() < warmupEnd) {
      WalkCounts ignored;
      walker.Walk((*ids)[static_cast<std::size_t>(walkNo++) % ids->size()], opt.maxHops, warmupEnd, false, ignored);
    }
    warmedUp.fetch_add(1, std::memory_order_release);
    while (phase.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    for (;;) {
      if (timed && Clock::now() >= measureEnd) break;
      long n = nextWalk.fetch_add(1, std::memory_order_relaxed);
      if (!timed && n >= opt.walks) break;
      WalkCounts counts;
      auto begin = Clock::now();
      bool done = walker.Walk((*ids)[static_cast<std::size_t>(n) % ids->size()], opt.maxHops,
                              timed ? hardEnd : Clock::time_point::max(), opt.walkTransaction, counts);
      if (!done) {
        ++mine.abandoned;
        mine.abandonedReached += counts.reached;
        break;
      }
      mine.wallSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
      ++mine.walks;
      mine.counts.reached += counts.reached;
      mine.counts.queries += counts.queries;
      mine.counts.errors += counts.errors;
    }
    std::lock_guard lock(totalsMutex);
    totals.walks += mine.walks;
    totals.abandoned += mine.abandoned;
    totals.abandonedReached += mine.abandonedReached;
    totals.wallSeconds += mine.wallSeconds;
    totals.counts.reached += mine.counts.reached;
    totals.counts.queries += mine.counts.queries;
    totals.counts.errors += mine.counts.errors;
  };

  warmupEnd =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmupSeconds));
  std::vector<std::thread> threads;
  threads.reserve(opt.threads);
  for (unsigned t = 0; t < opt.threads; ++t) threads.emplace_back(worker, std::ref(walkers[t]), t);
  // Warm-up walks are abandoned at warmupEnd, so this wait ends soon after it.
  while (warmedUp.load(std::memory_order_acquire) < opt.threads)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  double cpuBegin = CpuSeconds();
  auto wallBegin = Clock::now();
  measureEnd =
      wallBegin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.durationSeconds));
  hardEnd = measureEnd + std::chrono::duration_cast<Clock::duration>(grace);
  phase.store(1, std::memory_order_release);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - wallBegin).count();
  double cpu = CpuSeconds() - cpuBegin;

  long cacheBytes = 0;
  for (const auto& w : walkers) cacheBytes += w.CacheUsedBytes();
  const double cacheKibPerConn = static_cast<double>(cacheBytes) / 1024.0 / static_cast<double>(walkers.size());
  const long peakRss = PeakRssKib();

  const double walks = static_cast<double>(totals.walks);
  const double perWalk = walks > 0 ? 1.0 / walks : 0.0;
  // Counts abandoned walks too, so it stays meaningful when single walks outlast the run.
  const double allReached = static_cast<double>(totals.counts.reached + totals.abandonedReached);
  const double perDecisionUs = allReached > 0 ? cpu / allReached * 1e6 : 0.0;
  std::printf("store floor: db=%s max_hops=%d threads=%u settings=%s starts=%zu%s\n", opt.dbPath.c_str(), opt.maxHops,
              opt.threads, opt.settings.name.c_str(), ids->size(), opt.walkTransaction ? " walk-transaction" : "");
  std::printf("  walks                 %ld (abandoned at the time limit: %ld)\n", totals.walks, totals.abandoned);
  std::printf("  elapsed               %.3f s\n", elapsed);
  std::printf("  walks/s               %.1f\n", walks / elapsed);
  std::printf("  mean wall per walk    %.1f us\n", totals.wallSeconds * perWalk * 1e6);
  std::printf("  CPU per walk          %.9f s (%.1f us)\n", cpu * perWalk, cpu * perWalk * 1e6);
  std::printf("  decisions per walk    %.2f\n", static_cast<double>(totals.counts.reached) * perWalk);
  std::printf("  CPU per decision      %.2f us (abandoned walks included)\n", perDecisionUs);
  std::printf("  queries per walk      %.2f\n", static_cast<double>(totals.counts.queries) * perWalk);
  std::printf("  query errors          %ld\n", totals.counts.errors);
  std::printf("  page cache            %.1f KiB per connection at the end\n", cacheKibPerConn);
  std::printf("  peak RSS              %ld KiB\n", peakRss);
  std::printf(
      "result: walks=%ld abandoned=%ld elapsed_s=%.6f walks_per_s=%.3f mean_us=%.3f cpu_s=%.6f cpu_us_per_walk=%.3f "
      "reached_per_walk=%.3f queries_per_walk=%.3f cpu_us_per_decision=%.3f errors=%ld threads=%u settings=%s "
      "cache_kib_per_conn=%.1f peak_rss_kib=%ld\n",
      totals.walks, totals.abandoned, elapsed, walks / elapsed, totals.wallSeconds * perWalk * 1e6, cpu,
      cpu * perWalk * 1e6, static_cast<double>(totals.counts.reached) * perWalk,
      static_cast<double>(totals.counts.queries) * perWalk, perDecisionUs, totals.counts.errors, opt.threads,
      opt.settings.name.c_str(), cacheKibPerConn, peakRss);
  return totals.counts.errors > 0 || totals.walks == 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseOptions(argc, argv);
  if (!opt) {
    std::fprintf(stderr, "store_floor: %s\n", opt.error().message.c_str());
    Usage(stderr);
    return 1;
  }
  return Run(*opt);
}
