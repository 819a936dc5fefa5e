#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "storage/sqlite_column.h"
#include "storage/sqlite_handle.h"

// One open SQLite connection with the store's statements kept on it, and the pieces every query
// runs through. Inline: they run for every query.
namespace pellith::internal {

inline constexpr const char* kMetadataSql =
    "SELECT id, statement, lifecycle_state, role_exposure, tags, timestamp FROM decisions WHERE id = ?";
inline constexpr const char* kAncestorsSql = "SELECT source_id FROM edges WHERE target_id = ?";
// A deferred transaction takes no lock until its first query reads.
inline constexpr const char* kBeginSql = "BEGIN";
inline constexpr const char* kCommitSql = "COMMIT";
// The health check's read: the first row of each table, through the columns the queries use, so
// that a file the queries cannot read fails it.
inline constexpr const char* kPingSql =
    "SELECT EXISTS (SELECT id, statement, lifecycle_state, role_exposure, tags, timestamp FROM decisions), "
    "EXISTS (SELECT source_id, target_id FROM edges)";
// Whether the tables the queries read exist (as tables or views; SQLite's names ignore case).
inline constexpr const char* kTablesSql =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = 'decisions' COLLATE "
    "NOCASE), EXISTS (SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = 'edges' COLLATE NOCASE)";

// Columns of the metadata query, in its order.
enum MetadataColumn { kIdColumn, kStatementColumn, kStateColumn, kRolesColumn, kTagsColumn, kTimestampColumn };
inline constexpr int kMetadataColumns = 6;

// The busy timeout every connection's first pragma sets.
inline constexpr int kBusyTimeoutMs = 5000;

inline bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// A failure of SQLite with its result code; a lock not had within the busy wait is of kind kBusy.
inline std::unexpected<Error> SqliteFailure(std::string message, int rc) {
  return Fail(std::move(message), IsBusy(rc) ? ErrorKind::kBusy : ErrorKind::kFailed, rc);
}

// One open connection with its statements, prepared on first use and kept.
struct SQLiteConnection {
  enum Query { kMetadata = 0, kAncestors, kBegin, kCommit, kPing, kTables, kQueryCount };

  SqliteDb db;  // declared first so that the statements are finalized before it closes
  SqliteStatement statements[kQueryCount];
  // Milliseconds the opening waited for a lock, taken off the busy wait of the call that opened it.
  int openWaitMs = 0;
  // Set by a failure that showed the connection unfit; it is closed at the end of the call or read
  // scope and a new one opened on the thread's next call.
  bool mustReopen = false;
  // Buffers for column values that had to be converted to text, reused by every call.
  std::string scratch[kMetadataColumns];

  // The declared kinds of a statement's columns, as of one compilation of it: SQLite compiles a
  // kept statement again by itself when the schema changed, and the declared types may have changed
  // with it, so the kinds are read again whenever the statement's count of recompilations moves.
  struct ColumnKinds {
    int compiled = -1;  // the recompilation count they were read at; -1: not read
    DeclaredKind kind[kMetadataColumns] = {};
  };
  ColumnKinds kinds[kQueryCount];

  // The declared kinds of the columns of `query`'s statement `stmt`, after a step gave a row.
  const DeclaredKind* KindsOf(Query query, sqlite3_stmt* stmt) {
    ColumnKinds& k = kinds[query];
    const int compiled = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (k.compiled != compiled) {
      const int n = std::min(sqlite3_column_count(stmt), kMetadataColumns);
      for (int col = 0; col < n; ++col) k.kind[col] = DeclaredKindOf(stmt, col);
      k.compiled = compiled;
    }
    return k.kind;
  }

  // Prepares the statement for `query` once; SQLite's result code. A failed prepare keeps nothing,
  // so the next call prepares again.
  int Prepare(Query query, sqlite3_stmt** out) {
    SqliteStatement& slot = statements[query];
    if (!slot) {
      static constexpr const char* kSql[] = {kMetadataSql, kAncestorsSql, kBeginSql, kCommitSql, kPingSql, kTablesSql};
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v3(db.get(), kSql[query], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      SqliteStatement prepared(raw);
      if (rc != SQLITE_OK) return rc;
      slot = std::move(prepared);
      kinds[query].compiled = -1;  // a new statement counts its recompilations from 0
    }
    *out = slot.get();
    return SQLITE_OK;
  }

  // What a failed call of SQLite leaves behind. A lock not had within the busy wait says nothing
  // about the connection, and everything is kept. Any other failure drops the kept statements, so
  // the next call prepares afresh against what the file holds then. A damaged, unreadable or
  // foreign file, or a schema the queries do not fit, also has the connection reopened: one that
  // read the file while it was empty or cut short keeps failing on its own view of the schema and
  // pages long after the file is whole again, where a new connection reads it at once.
  void AfterFailure(int rc, bool preparing, Query query);
};

// One use of a kept statement: prepared when needed, reset with no binding left pointing into the
// caller's id whichever way the call ends, and any failure of SQLite handed to the connection once
// the statement is idle again.
class StatementRun {
 public:
  StatementRun(SQLiteConnection& conn, SQLiteConnection::Query query) : conn_(conn), query_(query) {}
  ~StatementRun() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    if (failedRc_ != SQLITE_OK) conn_.AfterFailure(failedRc_, preparing_, query_);
  }
  StatementRun(const StatementRun&) = delete;
  StatementRun& operator=(const StatementRun&) = delete;

  Result<sqlite3_stmt*> Prepare() {
    sqlite3_stmt* stmt = nullptr;
    if (const int rc = conn_.Prepare(query_, &stmt); rc != SQLITE_OK) {
      preparing_ = true;
      return Failed(rc);
    }
    stmt_ = stmt;
    return stmt;
  }

  // Binds `id` as text to the statement's one parameter, without copying it.
  Status BindId(std::string_view id) {
    // An empty view may have no data pointer, and a null pointer would bind NULL rather than "".
    const char* data = id.data() != nullptr ? id.data() : "";
    if (const int rc = sqlite3_bind_text64(stmt_, 1, data, id.size(), SQLITE_STATIC, SQLITE_UTF8); rc != SQLITE_OK) {
      return Failed(rc);
    }
    return Ok();
  }

  // Records a failed call of SQLite; its message is the error.
  std::unexpected<Error> Failed(int rc) {
    failedRc_ = rc;
    return SqliteFailure(sqlite3_errmsg(conn_.db.get()), rc);
  }

 private:
  SQLiteConnection& conn_;
  SQLiteConnection::Query query_;
  sqlite3_stmt* stmt_ = nullptr;
  int failedRc_ = SQLITE_OK;
  bool preparing_ = false;
};

// Keeps one call's busy wait within its limit when opening the thread's connection has already
// waited: the two together wait at most the limit. Most calls leave the connection's timeout alone.
class BusyWaitLimit {
 public:
  BusyWaitLimit(SQLiteConnection& conn, int limitMs) : db_(conn.db.get()) {
    const int allowed = std::max(0, limitMs - std::exchange(conn.openWaitMs, 0));
    if (allowed != kBusyTimeoutMs) {
      sqlite3_busy_timeout(db_, allowed);
      changed_ = true;
    }
  }
  ~BusyWaitLimit() {
    if (changed_) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  BusyWaitLimit(const BusyWaitLimit&) = delete;
  BusyWaitLimit& operator=(const BusyWaitLimit&) = delete;

 private:
  sqlite3* db_;
  bool changed_ = false;
};

}  // namespace pellith::internal
