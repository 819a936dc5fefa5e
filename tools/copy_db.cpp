// pellith-copy-db: copies a decision database from SQLite into PostgreSQL.
//
//   pellith-copy-db [--replace] SQLITE_PATH POSTGRES_URI
//
// Everything happens in one PostgreSQL transaction: the schema of docs/schema-postgres.sql where it
// is absent, then both tables through COPY, each value as the service's SQLite store reads it, so
// that the PostgreSQL store gives the same answers. Nothing is visible before the commit, and a
// failure leaves the database as it was.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "storage/postgres_uri.h"
#include "tools/copy_report.h"
#include "tools/copy_text.h"
#include "tools/postgres_loader.h"
#include "tools/postgres_schema.h"
#include "tools/postgres_target.h"
#include "tools/sqlite_source.h"

namespace {

using pellith::Fail;
using pellith::Ok;
using pellith::Result;
using pellith::Status;
using pellith::tools::CopyReport;
using pellith::tools::RowNote;

// Must stay one string literal: its data() goes to fputs and to a %s, which both read up to a
// terminating NUL that a string_view in general does not promise.
constexpr std::string_view kUsage =
    "usage: pellith-copy-db [--replace] SQLITE_PATH POSTGRES_URI\n"
    "\n"
    "Copies a decision database from SQLite into PostgreSQL in one transaction: creates the tables and\n"
    "the index of schema-postgres.sql where they are absent, then writes every row as the service's\n"
    "SQLite store reads it (a TIMESTAMP column as RFC 3339 text), the edges in rowid order.\n"
    "\n"
    "  SQLITE_PATH    the SQLite database, named as the service's PELLITH_DB_PATH names it (read only)\n"
    "  POSTGRES_URI   postgresql://[user[:password]@]host[:port]/database[?param=value...]\n"
    "  --replace      replace the rows the tables already hold (without it, such a database is refused)\n"
    "  --help         print this text\n"
    "\n"
    "Bytes that are not UTF-8 are written as U+FFFD. Rows PostgreSQL cannot hold or the service never\n"
    "reads (a NUL byte, a NULL id or target_id, a repeated id) are left out; rows with a NULL elsewhere\n"
    "are kept with it, the column's NOT NULL dropped, so that they read as in SQLite. The summary at the\n"
    "end names them.\n";

constexpr std::int64_t kProgressEvery = 100'000;

struct Options {
  std::string sqlitePath;
  std::string postgresUri;
  bool replace = false;
};

// Set by ParseArgs only for a wrong command line. A missing Options with no UsageError beside it
// means that help was printed, and main tells the two apart by this alone.
struct UsageError {
  std::string message;
};

// Parses the command line; returns nullopt after printing help for --help.
std::optional<Options> ParseArgs(int argc, char** argv, std::optional<UsageError>& error) {
  Options opts;
  std::vector<std::string_view> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Once "--" has been met, arguments count as positional even with a leading dash, so a path
    // such as -old.db can be given; a lone "-" is positional without it.
    if (optionsEnded || !arg.starts_with("-") || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return std::nullopt;
    } else if (arg == "--replace") {
      opts.replace = true;
    } else {
      error = UsageError{fmt::format("unknown option \"{}\"", arg)};
      return std::nullopt;
    }
  }
  if (positional.size() != 2) {
    error = UsageError{"SQLITE_PATH and POSTGRES_URI are required, and nothing else"};
    return std::nullopt;
  }
  opts.sqlitePath = positional[0];
  opts.postgresUri = positional[1];
  if (opts.sqlitePath.empty()) {
    error = UsageError{"SQLITE_PATH is empty"};
    return std::nullopt;
  }
  if (!pellith::IsPostgresUri(opts.postgresUri)) {
    error = UsageError{"POSTGRES_URI must begin with postgresql:// or postgres://"};
    return std::nullopt;
  }
  // The URI may carry a password, so the message shows it through MaskPostgresUri, as Run does.
  if (auto checked = pellith::CheckPostgresUri(opts.postgresUri); !checked) {
    error = UsageError{fmt::format("invalid POSTGRES_URI {}: {}", pellith::MaskPostgresUri(opts.postgresUri),
                                   checked.error().message)};
    return std::nullopt;
  }
  return opts;
}

// `read` counts from 1 and includes rows that are then left out, so it is measured against `total`
// and not against the number copied. The lines go to stderr, which leaves stdout to the summary.
void Progress(std::string_view table, std::int64_t read, std::int64_t total) {
  if (read % kProgressEvery != 0) return;
  std::fputs(fmt::format("pellith-copy-db: {}: {} of {} rows read\n", table, read, total).c_str(), stderr);
}

// "rowid 7", or "row 7" in a table without rowids.
template <class SourceRow>
std::string RowName(const SourceRow& row) {
  return fmt::format("{} {}", row.byPlace ? "row" : "rowid", row.rowid);
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A column whose NOT NULL the copy dropped, and how many NULLs it has been given.
struct NullableColumn {
  std::string_view table;
  std::string_view column;
  // Points into the NullsKept of Copy, which must outlive this; the value is read only once both
  // tables are copied.
  const std::int64_t* nullsKept;
};

// NULLs kept per column, counted while copying.
struct NullsKept {
  std::array<std::int64_t, pellith::tools::kDecisionColumnNames.size()> decisions{};
  std::int64_t edgeSources = 0;
};

// Drops NOT NULL from the columns that are to take a NULL of the source (a row the store can find,
// but not read: kept so that it stays unreadable, rather than gone or readable).
Result<std::vector<NullableColumn>> AllowNulls(pellith::tools::PgLoader& db, const pellith::tools::SourceCounts& counts,
                                               const NullsKept& kept) {
  std::vector<NullableColumn> wanted;
  // Starts after the id: rows with a NULL there are left out, so its NOT NULL can stand.
  for (std::size_t col = 1; col < counts.decisionNulls.size(); ++col) {
    if (counts.decisionNulls[col]) {
      wanted.push_back({"decisions", pellith::tools::kDecisionColumnNames[col], &kept.decisions[col]});
    }
  }
  if (counts.edgeSourceNulls) wanted.push_back({"edges", "source_id", &kept.edgeSources});

  std::vector<NullableColumn> relaxed;
  for (const NullableColumn& c : wanted) {
    auto notNull = db.QueryColumn(fmt::format(
        "SELECT attnotnull FROM pg_attribute WHERE attrelid = '{}'::regclass AND attname = '{}'", c.table, c.column));
    PELLITH_RETURN_IF_ERROR(notNull);
    // A column that already takes NULL is not put in `relaxed`, so Copy neither gives it a NOT
    // NULL it did not have nor reports one as dropped.
    if (notNull->size() != 1 || (*notNull)[0] != "t") continue;
    PELLITH_RETURN_IF_ERROR(
        db.Exec(fmt::format("ALTER TABLE {} ALTER COLUMN \"{}\" DROP NOT NULL", c.table, c.column)));
    relaxed.push_back(c);
  }
  return relaxed;
}

// Streams the decisions into one COPY. The checks run in a set order, NULL id, repeated id, NUL
// byte, and a row left out is noted under the first that applies. An id counts as met even when
// its row is then left out for a NUL: if rowid 3 has id a and a NUL in its tags, and rowid 9 has
// id a and no NUL, 3 is noted as kDecisionNul and 9 as kDecisionDuplicate, because the store would
// read 3.
Status CopyDecisions(pellith::tools::SqliteSource& source, pellith::tools::PgLoader& db, std::int64_t total,
                     CopyReport& report, NullsKept& nullsKept) {
  using pellith::tools::AppendCopyField;
  using pellith::tools::kDecisionColumnNames;
  using pellith::tools::QuotedForReport;
  PELLITH_RETURN_IF_ERROR(
      db.BeginCopy("COPY decisions (id, statement, lifecycle_state, role_exposure, tags, \"timestamp\") FROM STDIN"));
  // The ids met so far, as PostgreSQL holds them: of two rows with one id the store reads the first
  // (in rowid order), and only one fits the primary key.
  std::unordered_set<std::string> seen;
  seen.reserve(static_cast<std::size_t>(total));
  pellith::tools::DecisionSourceRow row;
  std::string id;
  std::string nullColumns;
  for (std::int64_t read = 1;; ++read) {
    auto more = source.NextDecision(row);
    PELLITH_RETURN_IF_ERROR(more);
    if (!*more) break;
    Progress("decisions", read, total);
    const auto& columns = row.columns;
    if (!columns[0]) {
      report.Note(RowNote::kDecisionNullId, [&] { return RowName(row); });
      continue;
    }
    id.clear();
    // Ids are compared after bad bytes are replaced, not as raw bytes: two that differ only in
    // such bytes, say a\xff and a\xfe, both become a followed by U+FFFD and would collide on the
    // primary key.
    const std::size_t idReplaced = pellith::tools::AppendWellFormedUtf8(id, *columns[0]);
    if (!seen.insert(id).second) {
      report.Note(RowNote::kDecisionDuplicate,
                  [&] { return fmt::format("{} ({})", QuotedForReport(*columns[0]), RowName(row)); });
      continue;
    }
    std::size_t nulAt = 0;
    while (nulAt < columns.size() && !(columns[nulAt] && HasNul(*columns[nulAt]))) ++nulAt;
    if (nulAt < columns.size()) {
      report.Note(RowNote::kDecisionNul,
                  [&] { return fmt::format("{} ({})", QuotedForReport(*columns[0]), kDecisionColumnNames[nulAt]); });
      continue;
    }

    // Nothing goes into the buffer until the row has passed its checks, so a row left out leaves
    // no partial line there.
    std::string& out = db.CopyBuffer();
    std::size_t replaced = idReplaced;
    // The count returned here is not added: `id` is already well-formed UTF-8, and its replaced
    // bytes are in idReplaced.
    AppendCopyField(out, id);
    nullColumns.clear();
    for (std::size_t col = 1; col < columns.size(); ++col) {
      out.push_back('\t');
      if (columns[col]) {
        replaced += AppendCopyField(out, *columns[col]);
        continue;
      }
      pellith::tools::AppendCopyNull(out);
      // Counts only NULLs of rows that are written, as Copy decides by this number whether NOT
      // NULL can come back.
      ++nullsKept.decisions[col];
      if (!nullColumns.empty()) nullColumns.append(", ");
      nullColumns.append(kDecisionColumnNames[col]);
    }
    out.push_back('\n');
    // One note per row however many NULLs it has, with the columns listed, as in "a" (statement,
    // tags). The row still counts as copied.
    if (!nullColumns.empty()) {
      report.Note(RowNote::kDecisionNull, [&] { return fmt::format("{} ({})", QuotedForReport(id), nullColumns); });
    }
    report.decisions.replacedBytes += static_cast<std::int64_t>(replaced);
    ++report.decisions.copied;
    PELLITH_RETURN_IF_ERROR(db.RowAppended());
  }
  // The connection takes no other statement until the COPY has ended, so this must come before
  // CopyEdges begins its own.
  return db.EndCopy();
}

// Works like CopyDecisions but keeps no set of rows met, so repeated edges are all copied.
Status CopyEdges(pellith::tools::SqliteSource& source, pellith::tools::PgLoader& db, std::int64_t total,
                 CopyReport& report, NullsKept& nullsKept) {
  using pellith::tools::AppendCopyField;
  // In rowid order: seq numbers them as they come, so a target's ancestors keep their order.
  PELLITH_RETURN_IF_ERROR(db.BeginCopy("COPY edges (source_id, target_id) FROM STDIN"));
  pellith::tools::EdgeSourceRow row;
  for (std::int64_t read = 1;; ++read) {
    auto more = source.NextEdge(row);
    PELLITH_RETURN_IF_ERROR(more);
    if (!*more) break;
    Progress("edges", read, total);
    // Comes first because the NUL check below dereferences targetId.
    if (!row.targetId) {
      report.Note(RowNote::kEdgeNullTarget, [&] { return RowName(row); });
      continue;
    }
    const bool sourceNul = row.sourceId && HasNul(*row.sourceId);
    if (sourceNul || HasNul(*row.targetId)) {
      report.Note(RowNote::kEdgeNul,
                  [&] { return fmt::format("{} ({})", RowName(row), sourceNul ? "source_id" : "target_id"); });
      continue;
    }

    std::string& out = db.CopyBuffer();
    std::size_t replaced = 0;
    if (row.sourceId) {
      replaced += AppendCopyField(out, *row.sourceId);
    } else {
      // Reached only when the target has no NUL, so a NULL source in a row left out above does not
      // keep the column nullable.
      pellith::tools::AppendCopyNull(out);
      ++nullsKept.edgeSources;
      report.Note(RowNote::kEdgeNullSource, [&] { return RowName(row); });
    }
    out.push_back('\t');
    replaced += AppendCopyField(out, *row.targetId);
    out.push_back('\n');
    report.edges.replacedBytes += static_cast<std::int64_t>(replaced);
    ++report.edges.copied;
    PELLITH_RETURN_IF_ERROR(db.RowAppended());
  }
  return db.EndCopy();
}

// The copy itself, up to its commit.
Result<pellith::tools::FillEnd> Copy(const Options& opts, CopyReport& report) {
  using pellith::tools::PgLoader;
  // The source is opened and counted before PostgreSQL is contacted, so a source that cannot be
  // read fails without a connection. The counts also decide which columns AllowNulls relaxes.
  auto source = pellith::tools::SqliteSource::Open(opts.sqlitePath);
  PELLITH_RETURN_IF_ERROR(source);
  auto counts = (*source)->Count();
  PELLITH_RETURN_IF_ERROR(counts);
  auto orderingIndex = (*source)->AncestorsOrderingIndex();
  PELLITH_RETURN_IF_ERROR(orderingIndex);
  report.orderingIndex = std::move(*orderingIndex);

  auto db = PgLoader::Connect(opts.postgresUri, "pellith-copy-db");
  if (!db) return Fail(fmt::format("cannot connect: {}", db.error().message));
  auto start = pellith::tools::BeginFill(**db, opts.replace, "--replace");
  PELLITH_RETURN_IF_ERROR(start);
  NullsKept nullsKept;
  // Must precede both COPYs: a NULL for a column still NOT NULL makes PostgreSQL reject the whole
  // COPY. The counters in nullsKept are still zero here; `relaxed` keeps pointers to them.
  auto relaxed = AllowNulls(**db, *counts, nullsKept);
  PELLITH_RETURN_IF_ERROR(relaxed);

  PELLITH_RETURN_IF_ERROR(CopyDecisions(**source, **db, counts->decisions, report, nullsKept));
  PELLITH_RETURN_IF_ERROR(CopyEdges(**source, **db, counts->edges, report, nullsKept));

  // A column whose NULLs all went with rows left out for another reason gets its NOT NULL back.
  for (const NullableColumn& c : *relaxed) {
    // SET NOT NULL makes PostgreSQL check the rows present, so it is issued only at zero. If the
    // source's one NULL in tags sat in a row left out for a NUL byte, the count is 0 and the
    // constraint returns; with a single NULL kept, the statement would fail and the copy with it.
    if (*c.nullsKept == 0) {
      PELLITH_RETURN_IF_ERROR(
          (*db)->Exec(fmt::format("ALTER TABLE {} ALTER COLUMN \"{}\" SET NOT NULL", c.table, c.column)));
    } else {
      report.madeNullable.push_back(fmt::format("{}.{}", c.table, c.column));
    }
  }
  // Building the index once over the loaded rows costs less than updating it for each row as it
  // arrives.
  if (!start->indexExisted) PELLITH_RETURN_IF_ERROR((*db)->Exec(std::string(pellith::tools::kCreateEdgesIndexSql)));
  return pellith::tools::CommitFill(**db);
}

// Returns the exit code: 1 for a failed copy, 0 for a committed one, even if the VACUUM after it
// failed, since the rows are in place by then.
int Run(const Options& opts) {
  const std::string target = pellith::MaskPostgresUri(opts.postgresUri);
  const auto started = std::chrono::steady_clock::now();
  CopyReport report;
  const auto copied = Copy(opts, report);
  if (!copied) {
    // When the outcome of the commit is unknown, the rows may be there or not, so the message
    // drops its claim that the database is unchanged.
    const bool unknown = copied.error().code == pellith::tools::kCommitOutcomeUnknown;
    std::fputs(fmt::format("pellith-copy-db: cannot copy {} into {}: {}{}\n", opts.sqlitePath, target,
                           copied.error().message, unknown ? "" : "; the database is left as it was")
                   .c_str(),
               stderr);
    return 1;
  }
  if (!copied->vacuumError.empty()) {
    std::fputs(fmt::format("pellith-copy-db: the rows are committed, but VACUUM failed ({}); until autovacuum has "
                           "come by, reading the ancestors also reads the table\n",
                           copied->vacuumError)
                   .c_str(),
               stderr);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fputs(fmt::format("copied {} into {} in {:.2f} s\n{}", opts.sqlitePath, target, secs, report.Summary()).c_str(),
             stdout);
  return 0;
}

}  // namespace

// Exit code 2 marks a wrong command line, apart from the 1 that Run gives for a failed copy.
int main(int argc, char** argv) {
  std::optional<UsageError> error;
  const auto opts = ParseArgs(argc, argv, error);
  if (!opts) {
    if (!error) return 0;  // --help
    std::fprintf(stderr, "pellith-copy-db: %s\n\n%s", error->message.c_str(), kUsage.data());
    return 2;
  }
  return Run(*opts);
}
