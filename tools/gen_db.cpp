// pellith-gen-db: writes a decision database (tables decisions and edges) for demos and benchmarks.
//
//   pellith-gen-db --out PATH|URI [--shape demo|chain|tree|dag] [--decisions N] [--ancestors K]
//                  [--seed S] [--index|--no-index] [--force]
//
// The file is written under a temporary name next to PATH and renamed into place at the end, so a
// failed run never leaves a half-written database behind, and an existing PATH is only replaced
// with --force. A postgresql:// or postgres:// URI is written in one transaction instead, the same
// rows in the same order through COPY, each value as the SQLite store would read it from the file;
// tables that hold rows are only emptied with --force. Everything generated is a pure function of
// the options (a fixed splitmix64 stream, not the standard library's distributions, whose output
// differs between libraries).

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/whole_number.h"
#include "storage/postgres_uri.h"
#include "storage/sqlite_handle.h"
#include "storage/stored_time.h"
#include "tools/copy_text.h"
#include "tools/postgres_loader.h"
#include "tools/postgres_schema.h"
#include "tools/postgres_target.h"

namespace {

// Fills a database with decisions and the edges between them, either from fixed demo tables or
// from seeded random streams. ParseArgs turns the command line into Options, and Run picks a
// SQLite file or a PostgreSQL database as the destination. WriteDemo and WriteGenerated are
// templates over the two writers, which offer the same Decision, Edge and Finish calls, so one
// generator serves both. All decisions must be written before the first edge, and Finish comes
// last because it builds the index and commits. Failures come back as a Status, which the run
// functions print before they return 1.
constexpr std::string_view kUsage =
    "usage: pellith-gen-db --out PATH|URI [--shape demo|chain|tree|dag] [--decisions N] [--ancestors K]\n"
    "                      [--seed S] [--index|--no-index] [--force]\n"
    "\n"
    "  --out PATH        database file to write (a plain file path)\n"
    "  --out URI         or a PostgreSQL database to fill (postgresql://... or postgres://...): the\n"
    "                    tables of schema-postgres.sql, made where absent, in one transaction\n"
    "  --shape           demo: a small hand-written graph to explore (default)\n"
    "                    chain: dr-000001 derives from dr-000002, which derives from dr-000003, ...\n"
    "                    tree: every decision has K ancestors, numbered breadth-first from dr-000001\n"
    "                    dag: every decision has K ancestors drawn from the higher-numbered ids\n"
    "  --decisions N     number of decisions for chain, tree and dag, 1..1000000 (default 1000)\n"
    "  --ancestors K     ancestors per decision for tree and dag, 1..64 (default 2)\n"
    "  --seed S          seed of the generated content and of the dag's edges (default 1)\n"
    "  --index           create an index on edges(target_id) (default; in PostgreSQL edges_target_seq\n"
    "                    on edges(target_id, seq))\n"
    "  --no-index        leave edges without an index, so every ancestor lookup scans the table\n"
    "                    (in PostgreSQL: drop edges_target_seq if it is there)\n"
    "  --force           replace PATH if it exists (PostgreSQL: empty the tables that hold rows)\n";

// DecisionId pads to six digits, so at this limit only the last id, dr-1000000, is a digit longer
// than the rest.
constexpr std::int64_t kMaxDecisions = 1'000'000;
constexpr std::int64_t kMaxAncestors = 64;

enum class Shape { kDemo, kChain, kTree, kDag };

struct Options {
  std::string out;
  Shape shape = Shape::kDemo;
  // These three stay empty unless given, so ParseArgs can refuse them where they do not apply. The
  // defaults (1000 decisions, 2 ancestors, seed 1) are filled in with value_or where the values
  // are used.
  std::optional<std::int64_t> decisions;
  std::optional<std::int64_t> ancestors;
  std::optional<std::uint64_t> seed;
  bool index = true;
  bool force = false;
};

// Travels through ParseArgs's out parameter. An empty one next to a missing Options tells main
// that help was asked for, not that the arguments were wrong.
struct UsageError {
  std::string message;
};

// Parses the command line; returns nullopt after printing help for --help.
std::optional<Options> ParseArgs(int argc, char** argv, std::optional<UsageError>& error) {
  Options opts;
  bool haveOut = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inlineValue;
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Yields the text after '=' if there was one, even when empty, else the next argument.
    // Advancing i here is what keeps the loop from reading that argument again as an option. On
    // failure it sets error, so the caller only has to return.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) return inlineValue;
      if (i + 1 < argc) return std::string_view(argv[++i]);
      error = UsageError{fmt::format("{} needs a value", arg)};
      return std::nullopt;
    };
    // Rejects "--force=yes" and the like: flags are switched by their presence alone, so a value
    // would otherwise be dropped silently.
    auto flag = [&]() {
      if (inlineValue) error = UsageError{fmt::format("{} takes no value", arg)};
      return !inlineValue;
    };

    // Acts as soon as it is reached, so a mistake earlier on the line is reported instead of the
    // help, and whatever follows is not looked at. Leaving error empty makes the exit code 0.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return std::nullopt;
    } else if (arg == "--out") {
      const auto v = value();
      if (!v) return std::nullopt;
      opts.out = *v;
      haveOut = true;
    } else if (arg == "--shape") {
      const auto v = value();
      if (!v) return std::nullopt;
      if (*v == "demo") {
        opts.shape = Shape::kDemo;
      } else if (*v == "chain") {
        opts.shape = Shape::kChain;
      } else if (*v == "tree") {
        opts.shape = Shape::kTree;
      } else if (*v == "dag") {
        opts.shape = Shape::kDag;
      } else {
        error = UsageError{fmt::format("unknown shape \"{}\" (demo, chain, tree or dag)", *v)};
        return std::nullopt;
      }
    } else if (arg == "--decisions") {
      const auto v = value();
      if (!v) return std::nullopt;
      opts.decisions = pellith::ParseWholeNumber<std::int64_t>(*v);
      // The empty case must be tested first, as the two range checks dereference the optional.
      if (!opts.decisions || *opts.decisions < 1 || *opts.decisions > kMaxDecisions) {
        error = UsageError{fmt::format("--decisions must be a whole number from 1 to {}", kMaxDecisions)};
        return std::nullopt;
      }
    } else if (arg == "--ancestors") {
      const auto v = value();
      if (!v) return std::nullopt;
      opts.ancestors = pellith::ParseWholeNumber<std::int64_t>(*v);
      if (!opts.ancestors || *opts.ancestors < 1 || *opts.ancestors > kMaxAncestors) {
        error = UsageError{fmt::format("--ancestors must be a whole number from 1 to {}", kMaxAncestors)};
        return std::nullopt;
      }
    } else if (arg == "--seed") {
      const auto v = value();
      if (!v) return std::nullopt;
      opts.seed = pellith::ParseWholeNumber<std::uint64_t>(*v);
      if (!opts.seed) {
        error = UsageError{"--seed must be a whole number from 0 to 18446744073709551615"};
        return std::nullopt;
      }
    } else if (arg == "--index" || arg == "--no-index" || arg == "--force") {
      if (!flag()) return std::nullopt;
      if (arg == "--force") {
        opts.force = true;
      } else {
        // The last of --index and --no-index on the command line wins.
        opts.index = arg == "--index";
      }
    } else {
      error = UsageError{fmt::format("unknown argument \"{}\"", arg)};
      return std::nullopt;
    }
  }
  // The second test catches "--out=", which counts as given but names nothing.
  if (!haveOut || opts.out.empty()) {
    error = UsageError{"--out PATH is required"};
    return std::nullopt;
  }
  // A malformed URI is refused here, before anything connects. The message shows the masked form
  // because a PostgreSQL URI can carry a password.
  if (pellith::IsPostgresUri(opts.out)) {
    if (auto checked = pellith::CheckPostgresUri(opts.out); !checked) {
      error = UsageError{
          fmt::format("invalid --out URI {}: {}", pellith::MaskPostgresUri(opts.out), checked.error().message)};
      return std::nullopt;
    }
  }
  // These cross-checks wait until the loop is done, since the options may come in any order:
  // "--seed 3 --shape demo" and the reverse are both refused.
  if (opts.shape == Shape::kDemo && (opts.decisions || opts.ancestors || opts.seed)) {
    error = UsageError{"the demo shape is fixed: --decisions, --ancestors and --seed do not apply"};
    return std::nullopt;
  }
  // --decisions and --seed remain valid for a chain: the seed has no effect on its edges but still
  // drives the statements, states, roles and tags.
  if (opts.shape == Shape::kChain && opts.ancestors) {
    error = UsageError{"a chain has one ancestor per decision: --ancestors does not apply"};
    return std::nullopt;
  }
  return opts;
}

// splitmix64: small, fast and the same everywhere.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // The state only ever advances by this constant, wrapping modulo 2^64 as unsigned arithmetic
    // does. The steps below scramble a copy, so the output never feeds back into the state.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, bound), bound > 0. The modulo bias is below 2^-40 for the bounds used here.
  std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }
  // Chance(5) is true for the draws 0 to 4 out of 0 to 99. It takes one number from the stream
  // whatever the answer, so changing a percentage does not by itself shift later draws.
  bool Chance(unsigned percent) { return Below(100) < percent; }

 private:
  std::uint64_t state_;
};

// Six is a minimum width: 42 becomes dr-000042 and 1000000 becomes dr-1000000. Both the decision
// rows and the edges get their ids from here, which is what makes them match.
std::string DecisionId(std::int64_t n) { return fmt::format("dr-{:06}", n); }

// "YYYY-MM-DD HH:MM:SS" in UTC, the form most tools write into a TIMESTAMP column.
std::string TimestampText(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor rounds towards the earlier midnight, so the remainder t - day lies within one day and is
  // not negative, even for times before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// ---- SQLite writing ----------------------------------------------------------------------------

using Db = pellith::SqliteDb;
using Statement = pellith::SqliteStatement;

using pellith::Fail;
using pellith::Ok;
using pellith::Status;

// Writes the SQLite file. Create opens the transaction and prepares both inserts, Decision and
// Edge add one row each, and Finish commits and closes. After a successful Finish only the two
// counts may still be read.
class Writer {
 public:
  // Public because std::make_unique has to call it. An object made this way has no database and no
  // statements until Create has set them up.
  Writer() = default;  // use Create()

  // Creates the file with both tables, inside one transaction that Finish() commits.
  static pellith::Result<std::unique_ptr<Writer>> Create(const std::string& path) {
    auto w = std::make_unique<Writer>();
    // SQLite may read a name that starts with "file:" as a URI; "./" keeps it a plain file name.
    const std::string name = path.starts_with("file:") ? "./" + path : path;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Taken over before rc is checked: SQLite usually hands back a handle even when opening fails,
    // and that handle both holds the error message and has to be closed.
    w->db_.reset(raw);
    if (rc != SQLITE_OK) return Fail(fmt::format("cannot create {}: {}", path, w->Errmsg()));
    // A fresh file that is renamed into place only when complete needs no journal and no syncs.
    PELLITH_RETURN_IF_ERROR(
        w->Exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
                "PRAGMA cache_size = -262144;"));
    PELLITH_RETURN_IF_ERROR(w->Exec(
        "BEGIN;"
        "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
        "tags TEXT, timestamp TIMESTAMP);"
        "CREATE TABLE edges (source_id TEXT, target_id TEXT);"));
    // The values are matched by position, so the order of the columns in CREATE TABLE, the six
    // placeholders and the array in Decision have to change together.
    PELLITH_RETURN_IF_ERROR(w->Prepare("INSERT INTO decisions VALUES (?, ?, ?, ?, ?, ?)", w->decisionInsert_));
    PELLITH_RETURN_IF_ERROR(w->Prepare("INSERT INTO edges VALUES (?, ?)", w->edgeInsert_));
    return w;
  }

  Status Decision(std::string_view id, std::string_view statement, std::string_view state,
                  std::string_view roleExposure, std::string_view tags, std::string_view timestamp) {
    sqlite3_stmt* s = decisionInsert_.get();
    const std::string_view values[] = {id, statement, state, roleExposure, tags, timestamp};
    // SQLite numbers its parameters from 1 while the array starts at 0, hence i + 1.
    for (int i = 0; i < 6; ++i) {
      if (auto st = Bind(s, i + 1, values[i]); !st) return st;
    }
    // Counted before the insert has run. That does no harm to the totals, because the first
    // failure ends the run and the counts are read only after Finish has succeeded.
    ++decisions_;
    return Step(s);
  }

  Status Edge(std::string_view source, std::string_view target) {
    sqlite3_stmt* s = edgeInsert_.get();
    if (auto st = Bind(s, 1, source); !st) return st;
    if (auto st = Bind(s, 2, target); !st) return st;
    ++edges_;
    return Step(s);
  }

  Status Finish(bool index) {
    // Both statements must be finalized before the close below, as sqlite3_close refuses with
    // SQLITE_BUSY while a prepared statement is still open.
    decisionInsert_.reset();
    edgeInsert_.reset();
    // Built after the rows are in: one sort instead of millions of scattered index inserts.
    if (index) {
      if (auto st = Exec("CREATE INDEX edges_target_id ON edges(target_id);"); !st) return st;
    }
    if (auto st = Exec("COMMIT;"); !st) return st;
    // Closed by hand, not left to the destructor, so that a failure can be reported before the
    // file is renamed into place. On success the handle is released, or it would be closed a
    // second time; on failure db_ keeps it and Errmsg can still read it.
    if (sqlite3_close(db_.get()) != SQLITE_OK) return Fail(fmt::format("closing the database failed: {}", Errmsg()));
    (void)db_.release();
    return Ok();
  }

  std::int64_t Decisions() const { return decisions_; }
  std::int64_t Edges() const { return edges_; }

 private:
  // The handle is null only when SQLite could not allocate it, so no message can be fetched from
  // it and a fixed text stands in.
  std::string Errmsg() const { return db_ ? sqlite3_errmsg(db_.get()) : "out of memory"; }

  // sqlite3_exec runs each statement in a semicolon-separated string in turn and stops at the
  // first that fails, which is why Create can pass several at once.
  Status Exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(fmt::format("SQL failed: {}", Errmsg()));
    }
    return Ok();
  }
  Status Prepare(const char* sql, Statement& out) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    // On failure raw is null, so this leaves out empty and there is nothing to finalize.
    out.reset(raw);
    if (rc != SQLITE_OK) return Fail(fmt::format("SQL failed: {}", Errmsg()));
    return Ok();
  }
  Status Bind(sqlite3_stmt* s, int i, std::string_view text) {
    // SQLite binds a null pointer as NULL, so an empty view without data is given "" to be stored
    // as empty text. SQLITE_STATIC means the text is not copied: it has to outlive the Step that
    // follows. The temporaries that callers pass, such as DecisionId(n), do so because they last
    // until the whole call expression ends.
    if (sqlite3_bind_text64(s, i, text.data() != nullptr ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
        SQLITE_OK) {
      return Fail(fmt::format("binding failed: {}", Errmsg()));
    }
    return Ok();
  }
  Status Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    // Reset whatever the outcome, because a statement that has been stepped takes no new bindings
    // until it is reset. The result is kept in rc first, as it decides what is returned.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return Fail(fmt::format("insert failed: {}", Errmsg()));
    return Ok();
  }

  // Declared before the statements so that it is destroyed after them; a writer dropped halfway
  // then finalizes both inserts before its database closes.
  Db db_;
  Statement decisionInsert_;
  Statement edgeInsert_;
  std::int64_t decisions_ = 0;
  std::int64_t edges_ = 0;
};

// ---- PostgreSQL writing ------------------------------------------------------------------------

// Fills a PostgreSQL database with the rows Writer would write to a file, in the same order, as the
// SQLite store would read them there: the timestamps as RFC 3339 text, which is what the PostgreSQL
// store serves as stored.
class PgWriter {
 public:
  // Public for std::make_unique. Until Create has set db_, every method that writes would
  // dereference a null pointer.
  PgWriter() = default;  // use Create()

  // Begins the transaction (tables made where absent, emptied with `force`) and the decisions' COPY.
  static pellith::Result<std::unique_ptr<PgWriter>> Create(const std::string& uri, bool force, bool index) {
    auto w = std::make_unique<PgWriter>();
    auto db = pellith::tools::PgLoader::Connect(uri, "pellith-gen-db");
    if (!db) return Fail(fmt::format("cannot connect: {}", db.error().message));
    w->db_ = std::move(*db);
    // Has to come before the COPY: it reports whether the edges index was there, and no other SQL
    // can run on the connection while a COPY is in progress.
    auto start = pellith::tools::BeginFill(*w->db_, force, "--force");
    PELLITH_RETURN_IF_ERROR(start);
    // Without --index the edges end up without one, as in a file written afresh; with it, an index
    // already there is kept (and kept up as the rows go in), else built after them.
    if (!index && start->indexExisted) {
      PELLITH_RETURN_IF_ERROR(w->db_->Exec(fmt::format("DROP INDEX {}", pellith::tools::kEdgesIndexName)));
    }
    // The columns are named because the table may have existed already with its columns in another
    // order. The list has to match the order of the values in Decision. The COPY is left open, so
    // Decision only has to append rows.
    PELLITH_RETURN_IF_ERROR(w->db_->BeginCopy(
        "COPY decisions (id, statement, lifecycle_state, role_exposure, tags, \"timestamp\") FROM STDIN"));
    return w;
  }

  Status Decision(std::string_view id, std::string_view statement, std::string_view state,
                  std::string_view roleExposure, std::string_view tags, std::string_view timestamp) {
    // Must run before the array below is built: writing to time_ can move its storage, and a view
    // taken earlier would then dangle. time_ is a member so that one string serves every row.
    pellith::TimeTextFromStoredText(timestamp, time_);
    std::string& out = db_->CopyBuffer();
    const std::string_view values[] = {id, statement, state, roleExposure, tags, time_};
    for (const std::string_view v : values) {
      pellith::tools::AppendCopyField(out, v);
      out.push_back('\t');
    }
    // The loop puts a tab after each field, the last one included, and this turns that last tab
    // into the newline that ends the row: six fields, five tabs.
    out.back() = '\n';
    ++decisions_;
    return db_->RowAppended();
  }

  // The decisions come first: the first edge ends their COPY.
  Status Edge(std::string_view source, std::string_view target) {
    // Runs once, on the first edge. One COPY fills one table, so the decisions' COPY has to end
    // before the edges' can begin, and no decision can be written after this.
    if (!inEdges_) {
      PELLITH_RETURN_IF_ERROR(db_->EndCopy());
      PELLITH_RETURN_IF_ERROR(db_->BeginCopy("COPY edges (source_id, target_id) FROM STDIN"));
      inEdges_ = true;
    }
    std::string& out = db_->CopyBuffer();
    pellith::tools::AppendCopyField(out, source);
    out.push_back('\t');
    pellith::tools::AppendCopyField(out, target);
    out.push_back('\n');
    ++edges_;
    return db_->RowAppended();
  }

  Status Finish(bool index) {
    // Ends whichever COPY is open. That is still the decisions' one when there were no edges at
    // all, as with --decisions 1.
    PELLITH_RETURN_IF_ERROR(db_->EndCopy());
    if (index) PELLITH_RETURN_IF_ERROR(db_->Exec(std::string(pellith::tools::kCreateEdgesIndexSql)));
    auto end = pellith::tools::CommitFill(*db_);
    PELLITH_RETURN_IF_ERROR(end);
    // By now the rows are committed, so a failed VACUUM is only a warning on stderr and the run
    // still counts as a success.
    if (!end->vacuumError.empty()) {
      std::fputs(
          fmt::format("pellith-gen-db: the rows are committed, but VACUUM failed: {}\n", end->vacuumError).c_str(),
          stderr);
    }
    return Ok();
  }

  std::int64_t Decisions() const { return decisions_; }
  std::int64_t Edges() const { return edges_; }

 private:
  std::unique_ptr<pellith::tools::PgLoader> db_;
  bool inEdges_ = false;
  std::string time_;
  std::int64_t decisions_ = 0;
  std::int64_t edges_ = 0;
};

// ---- The demo graph ----------------------------------------------------------------------------

struct DemoDecision {
  // The number that DecisionId turns into the row's id; kDemoEdges refers to decisions by the same
  // number.
  int n;
  std::string_view statement;
  std::string_view state;
  // JSON text stored as it stands. Decision 12 holds the four characters null here, which is a
  // JSON null inside a text value and not an SQL NULL; the tags of decision 14 do the same.
  std::string_view roleExposure;
  std::string_view tags;
  std::string_view timestamp;
};

// A checkout platform's decisions. dr-000001 is the current rollout; walking back reaches the
// architecture, compliance and cost decisions it rests on, two of them in conflict.
constexpr DemoDecision kDemoDecisions[] = {
    {1, "Roll out the new checkout service to all regions behind a feature flag", "implementing",
     R"({"product_owner":true,"release_manager":true,"sre":true})", R"(["architecture","high-risk"])",
     "2025-06-10 14:30:00"},
    {2, "Split payment authorisation out of the monolith into the checkout service", "completed",
     R"({"architect":true,"payments_team":true})", R"(["architecture"])", "2025-03-04 09:15:00"},
    {3, "Keep all cardholder data inside the PCI-scoped network segment", "validated",
     R"({"architect":true,"compliance":true,"security":true})", R"(["constraint","policy","critical"])",
     "2024-11-20 16:00:00"},
    {4, "Bring p99 checkout latency below 300 ms before the holiday peak", "active",
     R"({"product_owner":true,"sre":true})", R"(["requirement","performance"])", "2025-04-22 11:00:00"},
    {5, "Adopt PostgreSQL with logical replication for order data", "completed", R"({"architect":true,"dba":true})",
     R"(["architecture"])", "2024-09-12 10:30:00"},
    {6, "Retire the legacy payment gateway by the end of Q3", "pending",
     R"({"finance":false,"payments_team":true,"product_owner":true})", R"(["conflict","high-risk"])",
     "2025-01-15 13:45:00"},
    {7, "Comply with PCI DSS 4.0 in every service that touches card data", "validated",
     R"({"compliance":true,"security":true})", R"(["policy","requirement"])", "2024-06-01 08:00:00"},
    {8, "Serve checkout from three regions with active-active failover", "proposed", R"({"architect":true,"sre":true})",
     R"(["architecture","high-risk"])", "2025-02-03 15:20:00"},
    {9, "Consolidate payment providers to cut transaction fees", "active", R"({"finance":true,"payments_team":true})",
     R"(["cost"])", "2024-10-08 09:00:00"},
    {10, "Store EU customer data only in EU regions", "validated", R"({"compliance":true,"legal":true})",
     R"(["constraint","policy"])", "2024-05-14 12:00:00"},
    {11, "Keep payment processing cost under 1.8% of revenue", "completed", R"({"finance":true})", R"(["requirement"])",
     "2024-03-01 09:00:00"},
    {12, "Evaluate splitting the monolith along business capabilities", "archived", "null", "[]",
     "2024-02-10 10:00:00"},
    {13, "Freeze production changes from 20 November to 5 January", "proposed",
     R"({"release_manager":true,"sre":true})", R"(["policy","conflict"])", "2024-12-02 17:10:00"},
    {14, "Open the checkout API to partners as a public API", "proposed", R"({"partner_team":true,"security":true})",
     "null", "2025-06-20 09:40:00"},
};

// {ancestor, derived}: the derived decision rests on the ancestor.
constexpr std::array<std::array<int, 2>, 15> kDemoEdges{{
    {2, 1},
    {3, 1},
    {4, 1},
    {5, 2},
    {6, 2},
    {12, 2},
    {7, 3},
    {8, 4},
    {5, 4},
    {13, 4},
    {9, 6},
    {10, 8},
    {3, 8},
    {11, 9},
    {1, 14},
}};

// Out is Writer or PgWriter. The two loops must stay in this order, as PgWriter closes the
// decisions table for good on the first edge.
template <class Out>
Status WriteDemo(Out& w) {
  for (const auto& d : kDemoDecisions) {
    if (auto st = w.Decision(DecisionId(d.n), d.statement, d.state, d.roleExposure, d.tags, d.timestamp); !st) {
      return st;
    }
  }
  for (const auto& [source, target] : kDemoEdges) {
    if (auto st = w.Edge(DecisionId(source), DecisionId(target)); !st) return st;
  }
  return Ok();
}

// ---- Generated graphs --------------------------------------------------------------------------

constexpr std::string_view kStates[] = {"completed", "validated", "active",  "implementing",
                                        "pending",   "proposed",  "archived"};
// Weighted by repetition: the escalation tags are rarer, so not every bundle escalates.
constexpr std::string_view kTags[] = {"constraint",  "requirement", "policy",   "architecture", "architecture",
                                      "performance", "security",    "cost",     "compliance",   "constraint",
                                      "requirement", "high-risk",   "critical", "conflict",     "contradiction"};
// Kept in alphabetical order, since RoleExposureJson writes its keys in list order. It also spends
// two bits of one 64-bit draw on each entry, which leaves room for 32 roles.
constexpr std::string_view kRoles[] = {"architect", "compliance",    "data_team", "finance",
                                       "legal",     "product_owner", "security",  "sre"};
constexpr std::string_view kTech[] = {"PostgreSQL",     "Kafka",         "gRPC",      "Kubernetes",
                                      "Redis",          "OpenTelemetry", "Terraform", "feature flags",
                                      "event sourcing", "a service mesh"};
constexpr std::string_view kAreas[] = {"billing",           "checkout",          "search",   "onboarding",
                                       "the data platform", "reporting",         "identity", "notifications",
                                       "the mobile API",    "the partner portal"};
constexpr std::string_view kControls[] = {"two-person review", "encryption at rest", "single sign-on",
                                          "audit logging",     "canary releases",    "load testing",
                                          "threat modelling",  "SLO alerts"};
constexpr std::string_view kLegacy[] = {"the FTP export", "the SOAP gateway", "the nightly batch job",
                                        "the shared database user", "the v1 REST API"};

// Picks by remainder, so the length and order of a list are part of the output: adding, removing
// or moving an entry changes what a given seed generates.
template <class T, std::size_t N>
const T& Pick(SplitMix64& rng, const T (&items)[N]) {
  return items[rng.Below(N)];
}

std::string StatementText(SplitMix64& rng) {
  // The draws 0 to 6 have their own case and 7 falls to default, so a new sentence needs both a
  // case and a larger bound.
  switch (rng.Below(8)) {
    case 0:
      return fmt::format("Adopt {} for {}", Pick(rng, kTech), Pick(rng, kAreas));
    case 1:
      return fmt::format("Require {} for every change to {}", Pick(rng, kControls), Pick(rng, kAreas));
    case 2:
      return fmt::format("Migrate {} to {}", Pick(rng, kAreas), Pick(rng, kTech));
    case 3:
      return fmt::format("Retire {} used by {}", Pick(rng, kLegacy), Pick(rng, kAreas));
    case 4:
      return fmt::format("Enforce {} on {}", Pick(rng, kControls), Pick(rng, kAreas));
    case 5:
      // Below(35) gives 0 to 34, so the share runs from 60% to 94%.
      return fmt::format("Keep {} spend under {}% of its budget", Pick(rng, kAreas), 60 + rng.Below(35));
    case 6:
      return fmt::format("Standardise {} on {}", Pick(rng, kAreas), Pick(rng, kTech));
    default:
      // Eight steps of 50 from 100 ms up to 450 ms.
      return fmt::format("Bring p99 latency of {} below {} ms", Pick(rng, kAreas), 100 + 50 * rng.Below(8));
  }
}

std::string TagsJson(SplitMix64& rng) {
  if (rng.Chance(5)) return "null";
  // One to three draws, and the most tags a decision can get. A repeated tag is dropped and not
  // drawn again: policy, cost, policy gives ["policy","cost"].
  const auto count = 1 + rng.Below(3);
  std::vector<std::string_view> chosen;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto tag = Pick(rng, kTags);
    if (std::find(chosen.begin(), chosen.end(), tag) == chosen.end()) chosen.push_back(tag);
  }
  // The tags are written between quotes without escaping, so entries of kTags must not contain a
  // quote, a backslash or a control character.
  std::string out = "[";
  for (std::size_t i = 0; i < chosen.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}\"{}\"", i ? "," : "", chosen[i]);
  return out + "]";
}

std::string RoleExposureJson(SplitMix64& rng) {
  if (rng.Chance(5)) return "null";
  // Roles in their list order, so the object's keys come out sorted like a JSON writer's would.
  std::string out = "{";
  bool first = true;
  // One draw decides the whole selection: role i is taken when bits 2i and 2i+1 are both zero, so
  // the third role, i = 2, depends on bits 4 and 5.
  const auto wanted = rng.Next();
  for (std::size_t i = 0; i < std::size(kRoles); ++i) {
    if (((wanted >> (i * 2)) & 3) != 0) continue;  // each role with probability 1/4
    fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", first ? "" : ",", kRoles[i], rng.Chance(75));
    first = false;
  }
  // No role is selected about one time in ten (0.75 to the power 8). One is then picked and set to
  // true, so the object is never empty.
  if (first) fmt::format_to(std::back_inserter(out), "\"{}\":true", Pick(rng, kRoles));
  return out + "}";
}

// Decision n's ancestors for the chosen shape, appended to `out` (cleared first).
void AncestorsOf(const Options& opts, std::int64_t n, std::int64_t total, SplitMix64& rng,
                 std::vector<std::int64_t>& out) {
  out.clear();
  const std::int64_t k = opts.ancestors.value_or(2);
  switch (opts.shape) {
    case Shape::kChain:
      // The last decision has no ancestor, so a chain of 1000 decisions has 999 edges.
      if (n < total) out.push_back(n + 1);
      break;
    // With k = 2, decision 1 gets 2 and 3, decision 2 gets 4 and 5, and decision 3 gets 6 and 7.
    // If total is 6, decision 3 gets only 6 and the later ones get none. Every number from 2 to
    // total turns up once, which makes total - 1 edges.
    case Shape::kTree:
      // Breadth-first numbering: the ancestors of n are k*(n-1)+2 .. k*(n-1)+k+1.
      for (std::int64_t c = k * (n - 1) + 2; c <= k * (n - 1) + k + 1 && c <= total; ++c) out.push_back(c);
      break;
    case Shape::kDag: {
      const std::int64_t higher = total - n;
      // With no more than k higher ids left, all of them are taken. Without this, the loop below
      // would never find k different ones and would not end. For 10 decisions and k = 2, decision
      // 8 gets 9 and 10, decision 9 gets 10, and decision 10 gets nothing.
      if (higher <= k) {
        for (std::int64_t c = n + 1; c <= total; ++c) out.push_back(c);
        break;
      }
      while (static_cast<std::int64_t>(out.size()) < k) {
        // The result lies between n + 1 and total: with n = 3 and total = 10, higher is 7 and c
        // runs from 4 to 10. As an ancestor's number is higher than its decision's, the graph
        // cannot contain a cycle.
        const std::int64_t c = n + 1 + static_cast<std::int64_t>(rng.Below(static_cast<std::uint64_t>(higher)));
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
      }
      break;
    }
    // The demo's edges come from kDemoEdges through WriteDemo, so there is nothing to compute
    // here.
    case Shape::kDemo:
      break;
  }
}

// Two full passes over the ids, decisions and then edges, because the writer has to be done with
// the first table before it starts the second. The first write that fails ends the run.
template <class Out>
Status WriteGenerated(Out& w, const Options& opts) {
  using namespace std::chrono;
  const std::int64_t total = opts.decisions.value_or(1000);
  const std::uint64_t seed = opts.seed.value_or(1);
  // Separate streams, so the edges of a dag do not change when the content rules change.
  SplitMix64 content(seed ^ 0x636f6e74656e74ULL);
  // Only the dag draws from this stream; the edges of a chain or a tree follow from the numbers
  // alone, whatever the seed.
  SplitMix64 edges(seed);

  // dr-000001 is the newest; higher numbers are older, spread over about three years.
  const sys_seconds newest = sys_days{year{2025} / 6 / 30} + hours{12};
  // Three years are 94,608,000 seconds, so 1000 decisions lie 94,608 s apart and a million lie 94
  // s apart. The shift added to each time is at most 59 s, so a gap of 60 or more keeps every
  // decision strictly older than the one before it.
  const std::int64_t spacing = std::max<std::int64_t>(60, 3 * 365 * 86400 / total);

  std::vector<std::int64_t> ancestors;
  for (std::int64_t n = 1; n <= total; ++n) {
    const auto when = newest - seconds{(n - 1) * spacing + static_cast<std::int64_t>(content.Below(60))};
    // Arguments are evaluated in an unspecified order; draw from the stream in a fixed one.
    const std::string statement = StatementText(content);
    const std::string_view state = Pick(content, kStates);
    const std::string roles = RoleExposureJson(content);
    const std::string tags = TagsJson(content);
    if (auto st = w.Decision(DecisionId(n), statement, state, roles, tags, TimestampText(when)); !st) return st;
  }
  std::string targetId;
  for (std::int64_t n = 1; n <= total; ++n) {
    AncestorsOf(opts, n, total, edges, ancestors);
    // Roots of the graph, such as the last decision of a chain, have no edges, so no id is
    // formatted for them.
    if (ancestors.empty()) continue;
    targetId = DecisionId(n);
    for (const auto a : ancestors) {
      // The source is the ancestor and the target the decision derived from it: the first edge of
      // a chain is dr-000002 to dr-000001.
      if (auto st = w.Edge(DecisionId(a), targetId); !st) return st;
    }
  }
  return Ok();
}

std::string_view ShapeName(Shape s) {
  switch (s) {
    case Shape::kDemo:
      return "demo";
    case Shape::kChain:
      return "chain";
    case Shape::kTree:
      return "tree";
    case Shape::kDag:
      return "dag";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new shape lacks its case.
  return "";
}

// Says what was written to `where`, on one line.
void PrintWritten(const Options& opts, std::string_view where, std::int64_t decisions, std::int64_t edges,
                  double secs) {
  std::string shape(ShapeName(opts.shape));
  if (opts.shape == Shape::kTree || opts.shape == Shape::kDag) {
    // The fallbacks 2 and, below, 1 repeat those in AncestorsOf and WriteGenerated. They have to
    // change together, or the line would report values that were not used.
    shape += fmt::format(", {} ancestors each", opts.ancestors.value_or(2));
  }
  if (opts.shape == Shape::kDag) shape += fmt::format(", seed {}", opts.seed.value_or(1));
  std::fputs(fmt::format("wrote {}: {} decisions, {} edges ({}, {}) in {:.2f} s; start with {}\n", where, decisions,
                         edges, shape, opts.index ? "indexed" : "no index", secs, DecisionId(1))
                 .c_str(),
             stdout);
}

int RunPostgres(const Options& opts) {
  const std::string where = pellith::MaskPostgresUri(opts.out);
  const auto started = std::chrono::steady_clock::now();
  std::int64_t decisions = 0;
  std::int64_t edges = 0;
  // The lambda gives PELLITH_RETURN_IF_ERROR a function to return from, so every failure ends up
  // in written and is reported in one place. The counts are copied out because the writer is gone
  // once the lambda returns.
  const Status written = [&]() -> Status {
    auto w = PgWriter::Create(opts.out, opts.force, opts.index);
    PELLITH_RETURN_IF_ERROR(w);
    if (auto st = opts.shape == Shape::kDemo ? WriteDemo(**w) : WriteGenerated(**w, opts); !st) return st;
    if (auto st = (*w)->Finish(opts.index); !st) return st;
    decisions = (*w)->Decisions();
    edges = (*w)->Edges();
    return Ok();
  }();
  if (!written) {
    std::fputs(fmt::format("pellith-gen-db: cannot write {}: {}\n", where, written.error().message).c_str(), stderr);
    return 1;
  }
  PrintWritten(opts, where, decisions, edges,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}

int Run(const Options& opts) {
  if (pellith::IsPostgresUri(opts.out)) return RunPostgres(opts);
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status looks at the link itself, so even a link that points nowhere counts as existing
  // and is not replaced without --force.
  if (fs::exists(fs::symlink_status(opts.out, ec)) && !opts.force) {
    std::fprintf(stderr, "pellith-gen-db: %s exists; use --force to replace it\n", opts.out.c_str());
    return 1;
  }
  // Sits beside the target so that the rename stays within one file system. The process id keeps
  // two runs that write the same target at once from sharing a partial file.
  const std::string partial = fmt::format("{}.partial-{}", opts.out, ::getpid());
  // Clears what an earlier run with the same process id may have left, since CREATE TABLE would
  // fail on a file that already has the tables. A file that is not there is no error.
  fs::remove(partial, ec);

  const auto started = std::chrono::steady_clock::now();
  std::int64_t decisions = 0;
  std::int64_t edges = 0;
  // The writer lives only inside this lambda, so by the time the partial file is removed or
  // renamed below, its database handle has been closed.
  const Status written = [&]() -> Status {
    auto w = Writer::Create(partial);
    PELLITH_RETURN_IF_ERROR(w);
    if (auto st = opts.shape == Shape::kDemo ? WriteDemo(**w) : WriteGenerated(**w, opts); !st) return st;
    if (auto st = (*w)->Finish(opts.index); !st) return st;
    decisions = (*w)->Decisions();
    edges = (*w)->Edges();
    return Ok();
  }();
  if (!written) {
    fs::remove(partial, ec);
    std::fprintf(stderr, "pellith-gen-db: %s\n", written.error().message.c_str());
    return 1;
  }
  // On POSIX the rename replaces an existing target in one step, so with --force the old database
  // stays in place until the new one is complete.
  fs::rename(partial, opts.out, ec);
  if (ec) {
    fs::remove(partial, ec);
    std::fprintf(stderr, "pellith-gen-db: cannot move the database into %s: %s\n", opts.out.c_str(),
                 ec.message().c_str());
    return 1;
  }
  PrintWritten(opts, opts.out, decisions, edges,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}

}  // namespace

// Exits with 0 on success or after help, 1 when writing failed and 2 when the arguments were
// wrong, so scripts can tell the last two apart.
int main(int argc, char** argv) {
  std::optional<UsageError> error;
  const auto opts = ParseArgs(argc, argv, error);
  if (!opts) {
    if (!error) return 0;  // --help
    std::fprintf(stderr, "pellith-gen-db: %s\n\n%s", error->message.c_str(), kUsage.data());
    return 2;
  }
  return Run(*opts);
}
