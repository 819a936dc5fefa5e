#include "storage/sqlite.h"

#include <sqlite3.h>

#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "storage/json_columns.h"
#include "storage/sqlite_column.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_path.h"
#include "storage/sqlite_pool.h"

namespace pellith {

using internal::BusyWaitLimit;
using internal::ColumnText;
using internal::DeclaredKind;
using internal::kBusyTimeoutMs;
using internal::kMetadataColumns;
using internal::PooledConnection;
using internal::SQLiteConnection;
using internal::SQLiteConnectionPool;
using internal::SqliteWriterGate;
using internal::StatementRun;

namespace {

// The shorter wait of a health check.
constexpr int kPingWaitMs = 1000;

}  // namespace

SQLiteStore::SQLiteStore(std::shared_ptr<SQLiteConnectionPool> db) : db_(std::move(db)) {}

SQLiteStore::~SQLiteStore() {
  // Connections still cached by other threads close when those threads end or next use a store.
  if (db_) db_->ReleaseThisThread();
}

namespace {

// Runs the ancestors query for `id`, handing each source_id to `onAncestor` in SQLite's order.
template <class OnAncestor>
Status ReadAncestors(SQLiteConnectionPool& pool, std::string_view id, OnAncestor&& onAncestor) {
  auto conn = pool.ConnectionForThisThread(kBusyTimeoutMs);
  PELLITH_RETURN_IF_ERROR(conn);
  BusyWaitLimit wait(**conn, kBusyTimeoutMs);
  StatementRun run(**conn, SQLiteConnection::kAncestors);
  auto stmt = run.Prepare();
  PELLITH_RETURN_IF_ERROR(stmt);
  PELLITH_RETURN_IF_ERROR(run.BindId(id));

  // Read once the first row is in: a statement is not recompiled between the steps of one run.
  std::optional<DeclaredKind> kind;
  for (;;) {
    const int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) break;
    // Any other outcome means rows were lost; returning the ones read so far would pass a cut-short
    // list off as the whole.
    if (rc != SQLITE_ROW) return run.Failed(rc);
    if (!kind) kind = (*conn)->KindsOf(SQLiteConnection::kAncestors, *stmt)[0];
    auto text = ColumnText(*stmt, 0, *kind, (*conn)->scratch[0]);
    PELLITH_RETURN_IF_ERROR(text);
    onAncestor(*text);
  }
  return Ok();
}

// Runs the metadata query for `id` and, when it gives a row, reads its six columns as text and hands
// them to `onRow`, whose result is the call's: nullopt when there is no row. Every column is read
// before `onRow` looks at the JSON ones, so a NULL anywhere is the error whatever the JSON holds.
template <class OnRow>
auto ReadMetadataRow(SQLiteConnectionPool& pool, std::string_view id, OnRow&& onRow)
    -> Result<std::optional<typename std::invoke_result_t<OnRow, const DecisionRowText&>::value_type>> {
  using Found = typename std::invoke_result_t<OnRow, const DecisionRowText&>::value_type;
  auto conn = pool.ConnectionForThisThread(kBusyTimeoutMs);
  PELLITH_RETURN_IF_ERROR(conn);
  BusyWaitLimit wait(**conn, kBusyTimeoutMs);
  StatementRun run(**conn, SQLiteConnection::kMetadata);
  auto stmt = run.Prepare();
  PELLITH_RETURN_IF_ERROR(stmt);
  PELLITH_RETURN_IF_ERROR(run.BindId(id));

  const int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_DONE) return std::optional<Found>{};
  if (rc != SQLITE_ROW) return run.Failed(rc);

  const DeclaredKind* kinds = (*conn)->KindsOf(SQLiteConnection::kMetadata, *stmt);
  std::string_view text[kMetadataColumns];
  for (int col = 0; col < kMetadataColumns; ++col) {
    auto value = ColumnText(*stmt, col, kinds[col], (*conn)->scratch[col]);
    PELLITH_RETURN_IF_ERROR(value);
    text[col] = *value;
  }
  using enum internal::MetadataColumn;
  const DecisionRowText row{text[kIdColumn],    text[kTimestampColumn], text[kStatementColumn],
                            text[kStateColumn], text[kRolesColumn],     text[kTagsColumn]};
  auto found = onRow(row);
  PELLITH_RETURN_IF_ERROR(found);
  return std::optional<Found>(std::move(*found));
}

}  // namespace

Result<std::vector<std::string>> SQLiteStore::GetAncestors(std::string_view id) {
  std::vector<std::string> ancestors;
  auto read = ReadAncestors(*db_, id, [&ancestors](std::string_view ancestor) { ancestors.emplace_back(ancestor); });
  PELLITH_RETURN_IF_ERROR(read);
  return ancestors;
}

Status SQLiteStore::ReadAncestorsForWalk(std::string_view id, AncestorSink& sink) {
  return ReadAncestors(*db_, id, [&sink](std::string_view ancestor) { sink.Ancestor(ancestor); });
}

Result<std::optional<DecisionRecordSummary>> SQLiteStore::GetDecisionMetadata(std::string_view id) {
  return ReadMetadataRow(*db_, id, ReadSummaryFromRowText);
}

Result<bool> SQLiteStore::ReadDecisionForWalk(std::string_view id, DecisionRowSink& sink) {
  // The JSON columns are checked as GetDecisionMetadata parses them, in the same order; the sink
  // builds the summary later, if at all.
  auto found = ReadMetadataRow(*db_, id, [&sink](const DecisionRowText& row) -> Result<bool> {
    PELLITH_RETURN_IF_ERROR(CheckRoleExposure(row.RoleExposure));
    PELLITH_RETURN_IF_ERROR(CheckTags(row.Tags));
    sink.Row(row);
    return true;
  });
  PELLITH_RETURN_IF_ERROR(found);
  return found->has_value();
}

namespace {

// Ends the read transaction of one connection. A read-only transaction has nothing to lose, so a
// failed COMMIT (it should not happen once every statement has been reset) falls back to ROLLBACK;
// either way the shared lock is released. A connection that the scope found unfit, or whose file
// was replaced meanwhile, is closed here, at the end of the bundle that was using it.
class SQLiteReadScope final : public ReadScope {
 public:
  SQLiteReadScope(SQLiteConnectionPool& pool, PooledConnection& conn) : pool_(pool), conn_(conn) {}
  ~SQLiteReadScope() override {
    if (!conn_.mustReopen) {
      StatementRun run(conn_, SQLiteConnection::kCommit);
      if (auto commit = run.Prepare()) {
        if (const int rc = sqlite3_step(*commit); rc != SQLITE_DONE) (void)run.Failed(rc);
      }
    }
    if (sqlite3_get_autocommit(conn_.db.get()) == 0)
      sqlite3_exec(conn_.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // The lock is released: a writer waiting for this process's reads to end may now get in.
    if (conn_.gate) conn_.gate->Leave();
    if (!pool_.Current(conn_)) pool_.CloseThisThread();
  }
  SQLiteReadScope(const SQLiteReadScope&) = delete;
  SQLiteReadScope& operator=(const SQLiteReadScope&) = delete;

 private:
  SQLiteConnectionPool& pool_;
  PooledConnection& conn_;
};

}  // namespace

Result<std::unique_ptr<ReadScope>> SQLiteStore::BeginRead() {
  auto conn = db_->ConnectionForThisThread(kBusyTimeoutMs);
  PELLITH_RETURN_IF_ERROR(conn);
  if (sqlite3_get_autocommit((*conn)->db.get()) == 0) return nullptr;
  if (db_->FileReplaced(**conn)) {
    conn = db_->ConnectionForThisThread(kBusyTimeoutMs);
    PELLITH_RETURN_IF_ERROR(conn);
  }
  // A writer of another process waiting for the lock gets its turn before this read begins; the time
  // given to it is taken off the first query's busy wait.
  if (SqliteWriterGate* gate = (*conn)->gate.get()) {
    (*conn)->openWaitMs += gate->Enter(kBusyTimeoutMs);
    StatementRun run(**conn, SQLiteConnection::kBegin);
    auto begin = run.Prepare();
    const int rc = begin ? sqlite3_step(*begin) : SQLITE_OK;
    if (!begin || rc != SQLITE_DONE) {
      gate->Leave();
      if (!begin) return std::unexpected(std::move(begin.error()));
      return run.Failed(rc);
    }
    return std::make_unique<SQLiteReadScope>(*db_, **conn);
  }
  {
    StatementRun run(**conn, SQLiteConnection::kBegin);
    auto begin = run.Prepare();
    PELLITH_RETURN_IF_ERROR(begin);
    if (const int rc = sqlite3_step(*begin); rc != SQLITE_DONE) return run.Failed(rc);
  }
  return std::make_unique<SQLiteReadScope>(*db_, **conn);
}

Status SQLiteStore::OpenForThisThread() {
  auto conn = db_->ConnectionForThisThread(kBusyTimeoutMs);
  PELLITH_RETURN_IF_ERROR(conn);
  return Ok();
}

namespace {

// A health read's failure: a lock not had in time says so with the health read's own wait.
std::unexpected<Error> PingFailure(Error error) {
  if (error.kind == ErrorKind::kBusy) {
    error.message = fmt::format("database is locked (no read lock within {} ms)", kPingWaitMs);
  }
  return std::unexpected(std::move(error));
}

}  // namespace

Status SQLiteStore::Ping() {
  auto conn = db_->ConnectionForThisThread(kPingWaitMs);
  if (!conn) return PingFailure(std::move(conn.error()));
  if (sqlite3_get_autocommit((*conn)->db.get()) != 0 && db_->FileReplaced(**conn)) {
    conn = db_->ConnectionForThisThread(kPingWaitMs);
    if (!conn) return PingFailure(std::move(conn.error()));
  }
  BusyWaitLimit wait(**conn, kPingWaitMs);
  StatementRun run(**conn, SQLiteConnection::kPing);
  auto stmt = run.Prepare();
  if (!stmt) return PingFailure(std::move(stmt.error()));
  const int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return Ok();
  return PingFailure(std::move(run.Failed(rc).error()));
}

Status SQLiteStore::CheckTables() {
  auto conn = db_->ConnectionForThisThread(kPingWaitMs);
  if (!conn) return PingFailure(std::move(conn.error()));
  BusyWaitLimit wait(**conn, kPingWaitMs);
  StatementRun run(**conn, SQLiteConnection::kTables);
  auto stmt = run.Prepare();
  if (!stmt) return PingFailure(std::move(stmt.error()));
  const int rc = sqlite3_step(*stmt);
  if (rc != SQLITE_ROW) return PingFailure(std::move(run.Failed(rc).error()));
  if (sqlite3_column_int(*stmt, 0) == 0) return Fail("missing table decisions", ErrorKind::kNotFound);
  if (sqlite3_column_int(*stmt, 1) == 0) return Fail("missing table edges", ErrorKind::kNotFound);
  return Ok();
}

Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(std::string_view dbPath) {
  auto target = SqliteTargetFor(dbPath);
  PELLITH_RETURN_IF_ERROR(target);
  internal::ConfigureSqliteOnce();
  auto pool = std::make_shared<SQLiteConnectionPool>(std::move(*target));
  auto first = pool->OpenFirst();
  PELLITH_RETURN_IF_ERROR(first);
  pool->GiveBack(std::move(*first));
  return std::make_unique<SQLiteStore>(std::move(pool));
}

}  // namespace pellith
