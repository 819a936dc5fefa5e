// PostgreSQL floor: the store work of one bundle request on PostgreSQL and nothing else, done
// directly with libpq. For each start id it runs one REPEATABLE READ READ ONLY transaction, as the
// service's PostgreSQL store runs each bundle: BEGIN goes out in the same pipeline as the query of
// the start's level (the start alone, with its ancestors), then one query per breadth-first level
// (the frontier's ids in queue order as one text[] parameter; ancestors followed up to the hop
// limit, the last level read without them; visited set), then COMMIT. The statements are the
// store's own texts, prepared once per connection. The service's latency and throughput divided by
// this program's show what the layers above the store add.
//
// Round trips per walk = levels read + 1 (the exchange that ends the transaction).
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "floor_support.h"

namespace {

using pellith::Fail;
using pellith::Result;
using pellith::Status;
using pellith::bench::CpuSeconds;
using pellith::bench::ParseNumber;
using pellith::bench::PeakRssKib;
using pellith::bench::ReadStartIDs;
using Clock = std::chrono::steady_clock;

// The service's statements and transaction texts (src/storage/postgres.cpp), word for word, so that
// the server runs (and pg_stat_statements counts) the same queries for the floor and the service.
constexpr const char* kLevelName = "pellith_level";
constexpr const char* kLevelSql =
    "SELECT f.ord, d.id, d.statement, d.lifecycle_state, d.role_exposure, d.tags, d.\"timestamp\" "
    "FROM unnest($1::text[]) WITH ORDINALITY f(id, ord) JOIN decisions d ON d.id = f.id ORDER BY f.ord";
constexpr const char* kLevelAncestorsName = "pellith_level_ancestors";
constexpr const char* kLevelAncestorsSql =
    "SELECT f.ord, d.id, d.statement, d.lifecycle_state, d.role_exposure, d.tags, d.\"timestamp\", "
    "a.seq, a.source_id FROM unnest($1::text[]) WITH ORDINALITY f(id, ord) "
    "JOIN decisions d ON d.id = f.id "
    "LEFT JOIN LATERAL (SELECT source_id, seq FROM edges WHERE target_id = d.id) a ON true "
    "ORDER BY f.ord, a.seq";
constexpr const char* kSessionSetup = "SET statement_timeout = 5000";
constexpr const char* kBeginSql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr const char* kCommitSql = "COMMIT";

// The columns of a level's rows.
constexpr int kOrdColumn = 0;
constexpr int kFirstDecisionColumn = 1;
constexpr int kDecisionColumns = 6;
constexpr int kSeqColumn = 7;
constexpr int kSourceColumn = 8;

struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string_view Value(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// Appends the text[] literal of `ids` to `out`: each element quoted, '"' and '\' escaped, as the
// service writes it.
void AppendArrayLiteral(const std::vector<std::string>& ids, std::string& out) {
  out.push_back('{');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('"');
    for (const char c : ids[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
}

// utime+stime of process `pid` in clock ticks, from /proc/PID/stat; -1 when it cannot be read.
long ProcessTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After "(comm) ": state is field 3; utime and stime are fields 14 and 15.
  std::string_view rest = std::string_view(text).substr(close + 2);
  long ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    const auto space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (field >= 14) {
      long v = 0;
      if (std::from_chars(word.data(), word.data() + word.size(), v).ec != std::errc()) return -1;
      ticks += v;
    }
    if (space == std::string_view::npos) return field == 15 ? ticks : -1;
    rest.remove_prefix(space + 1);
  }
  return ticks;
}

// Counts of one walk.
struct WalkCounts {
  long reached = 0;  // decisions whose row was found
  long levels = 0;   // level queries
  long roundTrips = 0;
  long errors = 0;
};

// One connection in pipeline mode, with the level statements prepared on it.
class Connection {
 public:
  static Result<Connection> Open(const std::string& uri) {
    ConnHandle conn(PQconnectdb(uri.c_str()));
    if (!conn) return Fail("out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) return Fail("cannot connect: " + Trimmed(PQerrorMessage(conn.get())));
    PELLITH_RETURN_IF_ERROR(Command(conn.get(), PQexec(conn.get(), kSessionSetup), kSessionSetup));
    PELLITH_RETURN_IF_ERROR(
        Command(conn.get(), PQprepare(conn.get(), kLevelName, kLevelSql, 1, nullptr), "PREPARE pellith_level"));
    PELLITH_RETURN_IF_ERROR(Command(conn.get(),
                                    PQprepare(conn.get(), kLevelAncestorsName, kLevelAncestorsSql, 1, nullptr),
                                    "PREPARE pellith_level_ancestors"));
    if (PQenterPipelineMode(conn.get()) != 1) return Fail("cannot enter pipeline mode");
    Connection c;
    c.conn_ = std::move(conn);
    return c;
  }

  // The server process serving this connection.
  int BackendPid() const { return PQbackendPID(conn_.get()); }

  // Queues BEGIN (sent with the next exchange).
  Status QueueBegin() {
    return Queued(PQsendQueryParams(conn_.get(), kBeginSql, 0, nullptr, nullptr, nullptr, nullptr, 0));
  }

  // Queues one level query with its text[] parameter.
  Status QueueLevel(bool withAncestors, const std::string& array) {
    const char* values[] = {array.c_str()};
    return Queued(PQsendQueryPrepared(conn_.get(), withAncestors ? kLevelAncestorsName : kLevelName, 1, values, nullptr,
                                      nullptr, 0));
  }

  Status QueueCommit() {
    return Queued(PQsendQueryParams(conn_.get(), kCommitSql, 0, nullptr, nullptr, nullptr, nullptr, 0));
  }

  // Sends what is queued and a sync in one write, and reads the last result of each of the `queued`
  // commands into `results` (in order), then the sync's. One round trip.
  Status Exchange(int queued, std::vector<ResultHandle>& results) {
    results.clear();
    if (PQpipelineSync(conn_.get()) != 1) return Fail("sync failed: " + Trimmed(PQerrorMessage(conn_.get())));
    Status failed = pellith::Ok();
    for (int i = 0; i < queued; ++i) {
      ResultHandle last;
      while (PGresult* next = PQgetResult(conn_.get())) last.reset(next);
      if (!last) return Fail("no result: " + Trimmed(PQerrorMessage(conn_.get())));
      const ExecStatusType status = PQresultStatus(last.get());
      if (failed && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        failed = Fail(Trimmed(PQresultErrorMessage(last.get())));
      }
      results.push_back(std::move(last));
    }
    const ResultHandle sync(PQgetResult(conn_.get()));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      return Fail("no sync: " + Trimmed(PQerrorMessage(conn_.get())));
    }
    return failed;
  }

  bool Broken() const { return PQstatus(conn_.get()) != CONNECTION_OK; }

 private:
  static Status Command(PGconn* conn, PGresult* raw, const char* what) {
    const ResultHandle result(raw);
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return Fail(std::string(what) + " failed: " + Trimmed(PQerrorMessage(conn)));
    }
    return pellith::Ok();
  }

  Status Queued(int sent) {
    if (sent != 1) return Fail("send failed: " + Trimmed(PQerrorMessage(conn_.get())));
    return pellith::Ok();
  }

  ConnHandle conn_;
};

// One thread's reusable walk state. Aligned to its own cache lines: walkers sit side by side in one
// vector and each thread writes its own on every row.
class alignas(128) Walker {
 public:
  explicit Walker(Connection conn) : conn_(std::move(conn)) {}

  // One request's store work. Returns false when `deadline` passed before the walk was done (the
  // walk is then abandoned, its transaction ended, and it must not be counted).
  bool Walk(const std::string& startID, int maxHops, Clock::time_point deadline, WalkCounts& counts) {
    if (conn_.Broken()) {
      ++counts.errors;
      return true;
    }
    visited_.clear();
    level_.clear();
    next_.clear();
    visited_.insert(startID);
    level_.push_back(startID);
    bool done = true;
    // The start's level is read with its ancestors whatever the hop limit, as the store's check of
    // the start decision reads it; BEGIN goes out with it.
    bool first = true;
    for (int depth = 0; !level_.empty(); ++depth) {
      if (!first && Clock::now() > deadline) {
        done = false;
        break;
      }
      const bool withAncestors = first || depth < maxHops;
      array_.clear();
      AppendArrayLiteral(level_, array_);
      int queued = 0;
      if (first) {
        if (!conn_.QueueBegin()) return Failed(counts);
        ++queued;
      }
      if (!conn_.QueueLevel(withAncestors, array_)) return Failed(counts);
      ++queued;
      ++counts.levels;
      ++counts.roundTrips;
      if (!conn_.Exchange(queued, results_)) {
        ++counts.errors;
        break;
      }
      next_.clear();
      ReadLevel(results_.back().get(), withAncestors && depth < maxHops, counts);
      std::swap(level_, next_);
      first = false;
    }
    if (!conn_.QueueCommit()) return Failed(counts);
    ++counts.roundTrips;
    if (!conn_.Exchange(1, results_)) ++counts.errors;
    return done;
  }

  std::size_t BytesRead() const { return bytes_; }
  int BackendPid() const { return conn_.BackendPid(); }

 private:
  // Takes a level's rows (in level order, each decision's ancestors in edge order): counts the
  // decisions found and queues their ancestors not yet visited when `follow`.
  void ReadLevel(const PGresult* result, bool follow, WalkCounts& counts) {
    const int rows = PQntuples(result);
    std::string_view lastOrd;
    bool readable = false;
    for (int row = 0; row < rows; ++row) {
      const std::string_view ord = Value(result, row, kOrdColumn);
      if (ord != lastOrd) {
        lastOrd = ord;
        readable = true;
        for (int col = kFirstDecisionColumn; col < kFirstDecisionColumn + kDecisionColumns; ++col) {
          if (PQgetisnull(result, row, col) != 0) readable = false;
          bytes_ += static_cast<std::size_t>(PQgetlength(result, row, col));
        }
        if (!readable) {
          ++counts.errors;
          continue;
        }
        ++counts.reached;
      }
      if (!readable || !follow || PQnfields(result) <= kSourceColumn || PQgetisnull(result, row, kSeqColumn) != 0) {
        continue;
      }
      std::string ancestor(Value(result, row, kSourceColumn));
      if (visited_.insert(ancestor).second) next_.push_back(std::move(ancestor));
    }
  }

  bool Failed(WalkCounts& counts) {
    ++counts.errors;
    return true;
  }

  Connection conn_;
  std::unordered_set<std::string> visited_;
  std::vector<std::string> level_;
  std::vector<std::string> next_;
  std::string array_;
  std::vector<ResultHandle> results_;
  std::size_t bytes_ = 0;
};

struct ThreadTotals {
  long walks = 0;
  long abandoned = 0;
  double wallSeconds = 0;              // summed time inside completed walks
  std::vector<std::uint32_t> latency;  // of each completed walk, in microseconds
  WalkCounts counts;
};

struct Options {
  std::string uri;
  int maxHops = 3;
  std::string startIdsFile;
  unsigned threads = 1;
  double durationSeconds = 0;
  long walks = 0;
  double warmupSeconds = 0.5;
};

// The summed CPU ticks of the server processes of `walkers`; -1 when one cannot be read.
long ServerTicks(const std::vector<Walker>& walkers) {
  long total = 0;
  for (const auto& w : walkers) {
    const long t = ProcessTicks(w.BackendPid());
    if (t < 0) return -1;
    total += t;
  }
  return total;
}

void Usage(FILE* out) {
  std::fputs(
      "usage: pg_floor --db URI [--max-hops N] --start-ids FILE [--threads T]\n"
      "                (--duration SECONDS | --walks N) [--warmup SECONDS]\n"
      "Does the store work of bundle requests directly with libpq on a PostgreSQL database (one\n"
      "transaction per walk, BEGIN pipelined with the start's level, one query per breadth-first\n"
      "level, COMMIT) and prints walks/s, latency, CPU per walk (this process and the server's\n"
      "processes of its connections), decisions, levels and round trips per walk. --threads 0\n"
      "means one per core; one connection per thread. The last line (\"result: key=value ...\") is\n"
      "meant for scripts.\n",
      out);
}

Result<Options> ParseOptions(int argc, char** argv) {
  Options opt;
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
      opt.uri = *v;
    } else if (arg == "--max-hops") {
      st = number(opt.maxHops);
    } else if (arg == "--start-ids") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      opt.startIdsFile = *v;
    } else if (arg == "--threads") {
      st = number(opt.threads);
    } else if (arg == "--duration") {
      st = number(opt.durationSeconds);
    } else if (arg == "--walks") {
      st = number(opt.walks);
    } else if (arg == "--warmup") {
      st = number(opt.warmupSeconds);
    } else {
      return Fail("unknown option " + std::string(arg));
    }
    if (!st) return std::unexpected(st.error());
  }
  if (opt.uri.empty()) return Fail("--db is required");
  if (opt.startIdsFile.empty()) return Fail("--start-ids is required");
  if ((opt.durationSeconds > 0) == (opt.walks > 0)) return Fail("give one of --duration or --walks");
  if (opt.warmupSeconds < 0) return Fail("--warmup must not be negative");
  if (opt.maxHops < 0) return Fail("--max-hops must not be negative");
  if (opt.threads == 0) opt.threads = std::max(1u, std::thread::hardware_concurrency());
  return opt;
}

// The value at `fraction` of the sorted `samples` (nearest rank); 0 without samples.
std::uint32_t Percentile(const std::vector<std::uint32_t>& samples, double fraction) {
  if (samples.empty()) return 0;
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

int Run(const Options& opt) {
  auto ids = ReadStartIDs(opt.startIdsFile);
  if (!ids) {
    std::fprintf(stderr, "pg_floor: %s\n", ids.error().message.c_str());
    return 1;
  }

  std::vector<Walker> walkers;
  walkers.reserve(opt.threads);
  for (unsigned t = 0; t < opt.threads; ++t) {
    auto conn = Connection::Open(opt.uri);
    if (!conn) {
      std::fprintf(stderr, "pg_floor: %s\n", conn.error().message.c_str());
      return 1;
    }
    walkers.emplace_back(std::move(*conn));
  }

  const bool timed = opt.durationSeconds > 0;
  // Walks under way at the end of a timed run may finish within this much more time; after it they
  // are abandoned, so a run stays bounded.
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
      walker.Walk((*ids)[static_cast<std::size_t>(walkNo++) % ids->size()], opt.maxHops, warmupEnd, ignored);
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
                              timed ? hardEnd : Clock::time_point::max(), counts);
      if (!done) {
        ++mine.abandoned;
        break;
      }
      const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
      mine.wallSeconds += wall;
      mine.latency.push_back(static_cast<std::uint32_t>(std::min(wall * 1e6, 4e9)));
      ++mine.walks;
      mine.counts.reached += counts.reached;
      mine.counts.levels += counts.levels;
      mine.counts.roundTrips += counts.roundTrips;
      mine.counts.errors += counts.errors;
    }
    std::lock_guard lock(totalsMutex);
    totals.walks += mine.walks;
    totals.abandoned += mine.abandoned;
    totals.wallSeconds += mine.wallSeconds;
    totals.latency.insert(totals.latency.end(), mine.latency.begin(), mine.latency.end());
    totals.counts.reached += mine.counts.reached;
    totals.counts.levels += mine.counts.levels;
    totals.counts.roundTrips += mine.counts.roundTrips;
    totals.counts.errors += mine.counts.errors;
  };

  warmupEnd =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmupSeconds));
  std::vector<std::thread> threads;
  threads.reserve(opt.threads);
  for (unsigned t = 0; t < opt.threads; ++t) threads.emplace_back(worker, std::ref(walkers[t]), t);
  while (warmedUp.load(std::memory_order_acquire) < opt.threads)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const long serverBegin = ServerTicks(walkers);
  double cpuBegin = CpuSeconds();
  auto wallBegin = Clock::now();
  measureEnd =
      wallBegin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.durationSeconds));
  hardEnd = measureEnd + std::chrono::duration_cast<Clock::duration>(grace);
  phase.store(1, std::memory_order_release);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - wallBegin).count();
  double cpu = CpuSeconds() - cpuBegin;
  const long serverEnd = ServerTicks(walkers);
  const double serverCpu = serverBegin >= 0 && serverEnd >= 0 ? static_cast<double>(serverEnd - serverBegin) /
                                                                    static_cast<double>(sysconf(_SC_CLK_TCK))
                                                              : -1.0;

  std::sort(totals.latency.begin(), totals.latency.end());
  const long peakRss = PeakRssKib();
  const double walks = static_cast<double>(totals.walks);
  const double perWalk = walks > 0 ? 1.0 / walks : 0.0;
  const double serverUs = serverCpu >= 0 ? serverCpu * perWalk * 1e6 : -1.0;
  const std::uint32_t p50 = Percentile(totals.latency, 0.50);
  const std::uint32_t p99 = Percentile(totals.latency, 0.99);
  std::printf("pg floor: max_hops=%d threads=%u starts=%zu\n", opt.maxHops, opt.threads, ids->size());
  std::printf("  walks                 %ld (abandoned at the time limit: %ld)\n", totals.walks, totals.abandoned);
  std::printf("  elapsed               %.3f s\n", elapsed);
  std::printf("  walks/s               %.1f\n", walks / elapsed);
  std::printf("  wall per walk         mean %.1f us, p50 %u us, p99 %u us\n", totals.wallSeconds * perWalk * 1e6, p50,
              p99);
  std::printf("  CPU per walk          %.1f us here, %.1f us in the server's processes\n", cpu * perWalk * 1e6,
              serverUs);
  std::printf("  decisions per walk    %.2f\n", static_cast<double>(totals.counts.reached) * perWalk);
  std::printf("  levels per walk       %.3f\n", static_cast<double>(totals.counts.levels) * perWalk);
  std::printf("  round trips per walk  %.3f\n", static_cast<double>(totals.counts.roundTrips) * perWalk);
  std::printf("  errors                %ld\n", totals.counts.errors);
  std::size_t bytes = 0;
  for (const auto& w : walkers) bytes += w.BytesRead();
  std::printf("  bytes of rows read    %zu\n", bytes);
  std::printf("  peak RSS              %ld KiB\n", peakRss);
  std::printf(
      "result: walks=%ld abandoned=%ld elapsed_s=%.6f walks_per_s=%.3f mean_us=%.3f p50_us=%u p99_us=%u cpu_s=%.6f "
      "cpu_us_per_walk=%.3f server_cpu_us_per_walk=%.3f reached_per_walk=%.3f levels_per_walk=%.3f "
      "round_trips_per_walk=%.3f errors=%ld threads=%u peak_rss_kib=%ld\n",
      totals.walks, totals.abandoned, elapsed, walks / elapsed, totals.wallSeconds * perWalk * 1e6, p50, p99, cpu,
      cpu * perWalk * 1e6, serverUs, static_cast<double>(totals.counts.reached) * perWalk,
      static_cast<double>(totals.counts.levels) * perWalk, static_cast<double>(totals.counts.roundTrips) * perWalk,
      totals.counts.errors, opt.threads, peakRss);
  return totals.counts.errors > 0 || totals.walks == 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseOptions(argc, argv);
  if (!opt) {
    std::fprintf(stderr, "pg_floor: %s\n", opt.error().message.c_str());
    Usage(stderr);
    return 1;
  }
  return Run(*opt);
}
