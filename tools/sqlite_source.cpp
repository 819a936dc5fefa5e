/*
 * Reads the decision tables out of a SQLite file, row by row, for copying elsewhere. Open starts
 * the transaction that Count, AncestorsOrderingIndex and the two row readers share. NextDecision
 * and NextEdge each keep their own cursor, which Start prepares on the first call and Step
 * advances, so the two tables can be read in turn or interleaved. The text they hand out is
 * borrowed from the cursor and must be copied before the next call for that table.
 */
#include "tools/sqlite_source.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "storage/sqlite_path.h"

namespace pellith::tools {

using internal::ColumnText;
using internal::DeclaredKind;
using internal::DeclaredKindOf;

Result<std::unique_ptr<SqliteSource>> SqliteSource::Open(const std::string& path) {
  auto name = SqliteOpenName(path);
  if (!name) return Fail(fmt::format("cannot open {}: {}", path, name.error().message));
  auto source = std::make_unique<SqliteSource>();
  source->path_ = path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite can return a handle even when opening fails; owning it first gets it closed and keeps
  // it alive for the message below.
  source->db_.reset(raw);
  if (rc != SQLITE_OK) {
    return Fail(fmt::format("cannot open {}: {}", path, raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  }
  // A writer's lock is waited for as the service waits; the read transaction holds one state.
  sqlite3_busy_timeout(raw, 5000);
  // A plain BEGIN is deferred: the state that later queries share is fixed by the first read, not
  // here.
  if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return source->Failed();
  return source;
}

// sqlite3_errmsg describes the latest call on the connection, so this must run before another
// SQLite call replaces the message.
std::unexpected<Error> SqliteSource::Failed() const {
  return Fail(fmt::format("reading {}: {}", path_, sqlite3_errmsg(db_.get())));
}

Result<SourceCounts> SqliteSource::Count() {
  SourceCounts counts;
  const auto run = [&](const char* sql, auto&& read) -> Status {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    const SqliteStatement stmt(raw);
    if (prepared != SQLITE_OK || sqlite3_step(raw) != SQLITE_ROW) return Failed();
    read(raw);
    return Ok();
  };
  // Each max() is over 0 or 1, so it is 1 as soon as one row has that NULL. On an empty table
  // max() is NULL, which sqlite3_column_int64 reads as 0, giving false.
  PELLITH_RETURN_IF_ERROR(run(
      "SELECT count(*), max(id IS NOT NULL AND statement IS NULL), max(id IS NOT NULL AND lifecycle_state IS NULL), "
      "max(id IS NOT NULL AND role_exposure IS NULL), max(id IS NOT NULL AND tags IS NULL), "
      "max(id IS NOT NULL AND timestamp IS NULL) FROM decisions",
      [&](sqlite3_stmt* stmt) {
        counts.decisions = sqlite3_column_int64(stmt, 0);
        // Result column 0 is the count, so columns 1 to 5 line up with the names after "id", and
        // entry 0 keeps its false.
        for (std::size_t col = 1; col < counts.decisionNulls.size(); ++col) {
          counts.decisionNulls[col] = sqlite3_column_int64(stmt, static_cast<int>(col)) != 0;
        }
      }));
  PELLITH_RETURN_IF_ERROR(
      run("SELECT count(*), max(target_id IS NOT NULL AND source_id IS NULL) FROM edges", [&](sqlite3_stmt* stmt) {
        counts.edges = sqlite3_column_int64(stmt, 0);
        counts.edgeSourceNulls = sqlite3_column_int64(stmt, 1) != 0;
      }));
  return counts;
}

Result<std::string> SqliteSource::AncestorsOrderingIndex() {
  const auto prepare = [&](const std::string& sql) -> Result<SqliteStatement> {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
    SqliteStatement stmt(raw);
    if (rc != SQLITE_OK) return Failed();
    return stmt;
  };
  // The plan names the index: "SEARCH edges USING [COVERING ]INDEX name (target_id=?)".
  auto plan = prepare("EXPLAIN QUERY PLAN SELECT source_id FROM edges WHERE target_id = ?");
  PELLITH_RETURN_IF_ERROR(plan);
  std::string index;
  // Column 3 of a plan row is its description. From "SEARCH edges USING COVERING INDEX by_target
  // (target_id=?)" the text between "INDEX " and " (" gives by_target; a plain "SCAN edges" has no
  // "INDEX " and leaves the name empty.
  while (sqlite3_step(plan->get()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(plan->get(), 3));
    const std::string_view detail = text != nullptr ? text : "";
    constexpr std::string_view kIndex = "INDEX ";
    const std::size_t at = detail.find(kIndex);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = detail.substr(at + kIndex.size());
    index = rest.substr(0, rest.find(" ("));
  }
  if (index.empty()) return index;
  // An index on target_id alone keeps a target's rows in rowid order.
  std::string quoted;
  // Doubles each quote for use inside a quoted identifier: a"b becomes a""b.
  for (const char c : index) quoted.append(c == '"' ? 2 : 1, c);
  auto columns = prepare(fmt::format("PRAGMA index_info(\"{}\")", quoted));
  PELLITH_RETURN_IF_ERROR(columns);
  int count = 0;
  while (sqlite3_step(columns->get()) == SQLITE_ROW) ++count;
  return count > 1 ? index : std::string();
}

Status SqliteSource::Start(Cursor& cursor, std::string_view table, std::string_view columns) {
  const auto prepare = [&](const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
    cursor.stmt.reset(raw);
    return rc;
  };
  // Preparing the statement doubles as the test for rowids. Only the exact message about the
  // missing column leads to the second query; other errors are returned.
  if (prepare(fmt::format("SELECT rowid, {} FROM {} ORDER BY rowid", columns, table)) != SQLITE_OK) {
    // WITHOUT ROWID: the store meets the rows in the order of the table's key, as a scan does.
    if (std::string_view(sqlite3_errmsg(db_.get())) != "no such column: rowid") return Failed();
    cursor.rowids = false;
    // NULL stands in the rowid's place, so the remaining columns keep their numbers in both
    // queries.
    if (prepare(fmt::format("SELECT NULL, {} FROM {}", columns, table)) != SQLITE_OK) return Failed();
  }
  const int count = sqlite3_column_count(cursor.stmt.get());
  // Query column 0 is the rowid or NULL, so the kind of query column 1 goes to kinds[0]; the
  // second bound keeps the index inside the array.
  for (int col = 1; col < count && col <= static_cast<int>(cursor.kinds.size()); ++col) {
    cursor.kinds[static_cast<std::size_t>(col - 1)] = DeclaredKindOf(cursor.stmt.get(), col);
  }
  return Ok();
}

// Callers must stop at the first false, since stepping a finished statement starts its query over.
Result<bool> SqliteSource::Step(Cursor& cursor, std::int64_t& rowid, bool& byPlace) {
  const int rc = sqlite3_step(cursor.stmt.get());
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return Failed();
  // Counted before use, so places start at 1: the third row of a table without rowids reports
  // rowid 3 with byPlace true.
  ++cursor.place;
  rowid = cursor.rowids ? sqlite3_column_int64(cursor.stmt.get(), 0) : cursor.place;
  byPlace = !cursor.rowids;
  return true;
}

std::optional<std::string_view> SqliteSource::Column(Cursor& cursor, int col, DeclaredKind kind, std::string& scratch) {
  // The type is tested before the text is read, because SQLite leaves it undefined once a value
  // has been converted.
  if (sqlite3_column_type(cursor.stmt.get(), col) == SQLITE_NULL) return std::nullopt;
  // Not NULL, so the store's reading cannot fail.
  return ColumnText(cursor.stmt.get(), col, kind, scratch).value_or(std::string_view());
}

Result<bool> SqliteSource::NextDecision(DecisionSourceRow& row) {
  if (!decisions_.stmt) {
    PELLITH_RETURN_IF_ERROR(
        Start(decisions_, "decisions", "id, statement, lifecycle_state, role_exposure, tags, timestamp"));
  }
  auto more = Step(decisions_, row.rowid, row.byPlace);
  // Passes on both outcomes, an error or the false that marks the end, and leaves the row's
  // columns as they were.
  if (!more || !*more) return more;
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    // Each column has its own scratch string, so reading one cannot overwrite the view already
    // given for another.
    row.columns[i] = Column(decisions_, static_cast<int>(i) + 1, decisions_.kinds[i], decisions_.scratch[i]);
  }
  return true;
}

Result<bool> SqliteSource::NextEdge(EdgeSourceRow& row) {
  if (!edges_.stmt) PELLITH_RETURN_IF_ERROR(Start(edges_, "edges", "source_id, target_id"));
  auto more = Step(edges_, row.rowid, row.byPlace);
  if (!more || !*more) return more;
  row.sourceId = Column(edges_, 1, edges_.kinds[0], edges_.scratch[0]);
  // The declared kind that Start found for target_id is passed over in favour of kPlain, which
  // keeps the value as stored.
  row.targetId = Column(edges_, 2, DeclaredKind::kPlain, edges_.scratch[1]);
  return true;
}

}  // namespace pellith::tools
