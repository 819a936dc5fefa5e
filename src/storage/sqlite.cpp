#include "storage/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "log/log.h"
#include "storage/column_text.h"
#include "storage/sqlite_handle.h"
#include "storage/sqlite_path.h"

namespace pellith {

namespace {

constexpr const char* kMetadataSql =
    "SELECT id, statement, lifecycle_state, role_exposure, tags, timestamp FROM decisions WHERE id = ?";
constexpr const char* kAncestorsSql = "SELECT source_id FROM edges WHERE target_id = ?";
// A deferred transaction takes no lock until its first query reads.
constexpr const char* kBeginSql = "BEGIN";
constexpr const char* kCommitSql = "COMMIT";
// The health check's read: the first row of each table, through the columns the queries use, so
// that a file the queries cannot read fails it.
constexpr const char* kPingSql =
    "SELECT EXISTS (SELECT id, statement, lifecycle_state, role_exposure, tags, timestamp FROM decisions), "
    "EXISTS (SELECT source_id, target_id FROM edges)";
// The busy timeout the first pragma sets, and the shorter wait of a health check.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kPingWaitMs = 1000;
constexpr const char* kConnectionPragmas[] = {
    "PRAGMA busy_timeout = 5000;",  // kBusyTimeoutMs
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

using DbHandle = SqliteDb;
using StatementHandle = SqliteStatement;

// Settings that make every SQLite allocation take one process-wide mutex only to keep memory
// statistics nobody reads. They must precede SQLite's initialisation; when something in the process
// has already initialised SQLite, sqlite3_config refuses and the defaults stay.
void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// SQLite's message, with the system's reason when the VFS recorded one ("unable to open database
// file: no such file or directory").
std::string OpenErrorMessage(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int sysErrno = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (sysErrno != 0) {
    message += ": " + LowerFirstLetter(std::strerror(sysErrno));
  }
  return message;
}

enum class DeclaredKind : std::uint8_t { kPlain, kTime, kBoolean };

DeclaredKind DeclaredKindOf(sqlite3_stmt* stmt, int col) {
  const char* decl = sqlite3_column_decltype(stmt, col);
  if (decl == nullptr) return DeclaredKind::kPlain;
  if (EqualsIgnoreCase(decl, "timestamp") || EqualsIgnoreCase(decl, "datetime") || EqualsIgnoreCase(decl, "date")) {
    return DeclaredKind::kTime;
  }
  if (EqualsIgnoreCase(decl, "boolean")) return DeclaredKind::kBoolean;
  return DeclaredKind::kPlain;
}

// The text of column `col` of the current row, read under the column's declared kind. The view
// points into SQLite's row (valid until the statement moves on) or into `scratch` when the value had
// to be converted.
//
// The value is fetched once and read through the sqlite3_value calls, which, unlike the column
// calls, do not each take the connection's mutex again. SQLite calls such a value unprotected: safe
// only while no other thread uses the connection, which holds here, as a connection serves one
// thread at a time.
Result<std::string_view> ColumnText(sqlite3_stmt* stmt, int col, DeclaredKind kind, std::string& scratch) {
  sqlite3_value* value = sqlite3_column_value(stmt, col);
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return Fail(fmt::format("scan error on column index {}, name \"{}\": converting NULL to string is unsupported",
                              col, sqlite3_column_name(stmt, col)));
    case SQLITE_INTEGER: {
      const sqlite3_int64 v = sqlite3_value_int64(value);
      switch (kind) {
        case DeclaredKind::kTime:
          scratch = TimeTextFromUnix(v);
          return std::string_view(scratch);
        case DeclaredKind::kBoolean:
          return std::string_view(v > 0 ? "true" : "false");
        case DeclaredKind::kPlain:
          break;
      }
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
      scratch.assign(buf, end);
      return std::string_view(scratch);
    }
    case SQLITE_FLOAT:
      scratch = FloatText(sqlite3_value_double(value));
      return std::string_view(scratch);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const std::string_view text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
      if (kind == DeclaredKind::kTime) {
        TimeTextFromStoredText(text, scratch);
        return std::string_view(scratch);
      }
      return text;
    }
    default: {  // SQLITE_BLOB: its bytes
      const auto* p = static_cast<const char*>(sqlite3_value_blob(value));
      const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
      return p != nullptr ? std::string_view(p, n) : std::string_view{};
    }
  }
}

// Columns of the metadata query, in its order.
enum MetadataColumn { kIdColumn, kStatementColumn, kStateColumn, kRolesColumn, kTagsColumn, kTimestampColumn };
constexpr int kMetadataColumns = 6;

// The file a path names, told apart from any other by device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The regular file at `path`, or nullopt when there is none (gone, or something else now).
std::optional<FileId> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// A failure of SQLite with its result code; a lock not had within the busy wait is of kind kBusy.
std::unexpected<Error> SqliteFailure(std::string message, int rc) {
  return Fail(std::move(message), IsBusy(rc) ? ErrorKind::kBusy : ErrorKind::kFailed, rc);
}

}  // namespace

// One open connection with its statements, prepared on first use and kept.
struct SQLiteConnection {
  enum Query { kMetadata = 0, kAncestors, kBegin, kCommit, kPing, kQueryCount };

  DbHandle db;  // declared first so that the statements are finalized before it closes
  StatementHandle statements[kQueryCount];
  FileId file;                   // the file opened, when the pool watches the path
  std::uint64_t generation = 0;  // the pool's file generation when opened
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
    StatementHandle& slot = statements[query];
    if (!slot) {
      static constexpr const char* kSql[] = {kMetadataSql, kAncestorsSql, kBeginSql, kCommitSql, kPingSql};
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v3(db.get(), kSql[query], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      StatementHandle prepared(raw);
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
  void AfterFailure(int rc, bool preparing, Query query) {
    if (IsBusy(rc)) return;
    for (auto& statement : statements) statement.reset();
    switch (rc & 0xff) {
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_IOERR:
      case SQLITE_SCHEMA:
        mustReopen = true;
        return;
      default:
        break;
    }
    if (preparing) {
      mustReopen = true;
      return;
    }
    // A kept statement that SQLite could not recompile against the schema it now sees fails with a
    // plain error, like an error of the data (a function in a view, say). A fresh prepare tells the
    // two apart, and is kept for the next call when it works.
    sqlite3_stmt* fresh = nullptr;
    const int again = Prepare(query, &fresh);
    if (again != SQLITE_OK && !IsBusy(again)) mustReopen = true;
  }
};

namespace {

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

}  // namespace

// Every connection of one store: idle ones on a free list, busy ones cached by the thread using
// them. A thread keeps its connection between calls, so the usual call takes no lock at all; when
// the thread ends, its connection returns to the free list for the next thread.
//
// For a watched file the pool counts generations: each time the path is seen to hold another file
// the generation advances, idle connections are closed and every other connection is closed by its
// thread when its current read scope ends or at its next call.
class SQLiteConnectionPool : public std::enable_shared_from_this<SQLiteConnectionPool> {
 public:
  explicit SQLiteConnectionPool(SqliteTarget target) : target_(std::move(target)) {}

  // The store's first connection, which may create the file; notes the file it opened.
  Result<std::unique_ptr<SQLiteConnection>> OpenFirst() { return Open(true, kBusyTimeoutMs); }

  // Puts a connection on the free list, or closes it when it is of an older file or unfit.
  void GiveBack(std::unique_ptr<SQLiteConnection> conn) {
    conn->openWaitMs = 0;
    std::lock_guard lock(mu_);
    if (Current(*conn)) idle_.push_back(std::move(conn));
  }

  // The calling thread's connection: its own when still current, else one from the free list or a
  // new one. Opening waits at most `waitLimitMs` for a lock.
  Result<SQLiteConnection*> ConnectionForThisThread(int waitLimitMs);

  // Hands the calling thread's connection back, so that a store going away closes it.
  void ReleaseThisThread();

  // Closes the calling thread's connection; its next call opens another.
  void CloseThisThread();

  // Whether `conn` reads the file the path held when last looked at, and is fit for use.
  bool Current(const SQLiteConnection& conn) const {
    return !conn.mustReopen && conn.generation == generation_.load(std::memory_order_relaxed);
  }

  // One stat: whether the path now holds another file than the one `conn` reads. The first thread
  // to see a new file advances the generation and logs the switch.
  bool FileReplaced(const SQLiteConnection& conn);

 private:
  class ThreadConnections;
  static ThreadConnections& ThreadCache();

  Result<std::unique_ptr<SQLiteConnection>> Open(bool first, int waitLimitMs);

  std::unique_ptr<SQLiteConnection> TakeIdle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }

  // Under mu_: the path holds `file` now. The idle connections move to `retired`, to be closed
  // outside the lock.
  void SwitchToLocked(FileId file, std::vector<std::unique_ptr<SQLiteConnection>>& retired) {
    currentFile_ = file;
    generation_.fetch_add(1, std::memory_order_relaxed);
    retired.swap(idle_);
  }

  void LogSwitch() const { log::Printf("🔄 Database file replaced, reading the new file at {}", target_.watchedFile); }

  const SqliteTarget target_;
  bool watching_ = false;  // set by the first open, before the pool is shared
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mu_;
  FileId currentFile_;  // guarded by mu_
  std::vector<std::unique_ptr<SQLiteConnection>> idle_;
};

Result<std::unique_ptr<SQLiteConnection>> SQLiteConnectionPool::Open(bool first, int waitLimitMs) {
  const bool watched = first ? !target_.watchedFile.empty() : watching_;
  // Later connections to a watched file never create it: a file deleted meanwhile stays deleted.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI | (first || !watched ? SQLITE_OPEN_CREATE : 0);
  const std::string& name = first ? target_.openName : target_.existingName;
  // The path is looked at before and after the open, so the connection is known to read the file
  // seen both times; a replacement in between is retried.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const std::optional<FileId> before = watched ? StatFile(target_.watchedFile) : std::nullopt;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
      return SqliteFailure(OpenErrorMessage(db.get(), rc), rc);
    }
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::size(kConnectionPragmas); ++i) {
      if (const int prc = sqlite3_exec(db.get(), kConnectionPragmas[i], nullptr, nullptr, nullptr); prc != SQLITE_OK) {
        // At start-up the pragma is named; on a query's behalf the error reads as that query's
        // would, whether or not the thread had a connection already.
        if (first)
          return SqliteFailure(
              fmt::format("failed to apply \"{}\": {}", kConnectionPragmas[i], sqlite3_errmsg(db.get())), prc);
        return SqliteFailure(sqlite3_errmsg(db.get()), prc);
      }
      if (i == 0 && waitLimitMs != kBusyTimeoutMs) sqlite3_busy_timeout(db.get(), waitLimitMs);
    }
    if (waitLimitMs != kBusyTimeoutMs) sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    auto conn = std::make_unique<SQLiteConnection>();
    conn->db = std::move(db);
    conn->openWaitMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (!watched) return conn;

    std::vector<std::unique_ptr<SQLiteConnection>> retired;
    bool switched = false;
    {
      std::lock_guard lock(mu_);
      const std::optional<FileId> after = StatFile(target_.watchedFile);
      // No file before the open is one the open found or made; no file after it, or another one,
      // may not be the file opened.
      const bool unsure = !after || (before && *before != *after);
      if (unsure && attempt < kAttempts) continue;
      if (first) {
        watching_ = after.has_value();
        currentFile_ = after.value_or(FileId{});
      } else if (after && *after != currentFile_) {
        SwitchToLocked(*after, retired);
        switched = true;
      }
      conn->file = after.value_or(currentFile_);
      conn->generation = generation_.load(std::memory_order_relaxed);
    }
    if (switched) LogSwitch();
    return conn;
  }
}

bool SQLiteConnectionPool::FileReplaced(const SQLiteConnection& conn) {
  if (!watching_) return false;
  const std::optional<FileId> seen = StatFile(target_.watchedFile);
  // A path with no file behind it (deleted, or not yet renamed into place) keeps what is open.
  if (!seen || *seen == conn.file) return false;
  std::vector<std::unique_ptr<SQLiteConnection>> retired;
  bool switched = false;
  {
    std::lock_guard lock(mu_);
    // Looked at again under the lock, so that of two threads racing a replacement only the one
    // that finds the newest file switches to it.
    const std::optional<FileId> now = StatFile(target_.watchedFile);
    if (now && *now != currentFile_) {
      SwitchToLocked(*now, retired);
      switched = true;
    }
  }
  if (switched) LogSwitch();
  return !Current(conn);
}

// The connections one thread holds, one per store it has used. Entries of stores that are gone are
// dropped (closing their connection) the next time the thread meets a store it has no entry for.
class SQLiteConnectionPool::ThreadConnections {
 public:
  ~ThreadConnections() {
    for (auto& e : entries_) {
      if (auto pool = e.pool.lock()) pool->GiveBack(std::move(e.conn));
    }
  }

  SQLiteConnection* Find(const SQLiteConnectionPool* pool) const {
    for (const auto& e : entries_) {
      if (e.key == pool && !e.pool.expired()) return e.conn.get();
    }
    return nullptr;
  }

  void Add(const std::shared_ptr<SQLiteConnectionPool>& pool, std::unique_ptr<SQLiteConnection> conn) {
    std::erase_if(entries_, [](const Entry& e) { return e.pool.expired(); });
    entries_.push_back(Entry{pool.get(), pool, std::move(conn)});
  }

  std::unique_ptr<SQLiteConnection> Remove(const SQLiteConnectionPool* pool) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == pool && !it->pool.expired()) {
        auto conn = std::move(it->conn);
        entries_.erase(it);
        return conn;
      }
    }
    return nullptr;
  }

 private:
  struct Entry {
    // Compared by address on the hot path. An entry whose pool has died is never matched, and the
    // weak reference keeps the dead pool's memory (made by make_shared) from being reused anyway.
    const SQLiteConnectionPool* key;
    std::weak_ptr<SQLiteConnectionPool> pool;
    std::unique_ptr<SQLiteConnection> conn;
  };
  std::vector<Entry> entries_;
};

SQLiteConnectionPool::ThreadConnections& SQLiteConnectionPool::ThreadCache() {
  thread_local ThreadConnections connections;
  return connections;
}

Result<SQLiteConnection*> SQLiteConnectionPool::ConnectionForThisThread(int waitLimitMs) {
  ThreadConnections& mine = ThreadCache();
  if (SQLiteConnection* conn = mine.Find(this)) {
    if (Current(*conn)) return conn;
    // Inside a read scope the connection serves to the scope's end, which closes it.
    if (sqlite3_get_autocommit(conn->db.get()) == 0) return conn;
    mine.Remove(this);
  }
  auto conn = TakeIdle();
  if (!conn) {
    auto opened = Open(false, waitLimitMs);
    PELLITH_RETURN_IF_ERROR(opened);
    conn = std::move(*opened);
  }
  SQLiteConnection* raw = conn.get();
  mine.Add(shared_from_this(), std::move(conn));
  return raw;
}

void SQLiteConnectionPool::CloseThisThread() { ThreadCache().Remove(this); }

void SQLiteConnectionPool::ReleaseThisThread() {
  if (auto conn = ThreadCache().Remove(this)) GiveBack(std::move(conn));
}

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
  SQLiteReadScope(SQLiteConnectionPool& pool, SQLiteConnection& conn) : pool_(pool), conn_(conn) {}
  ~SQLiteReadScope() override {
    if (!conn_.mustReopen) {
      StatementRun run(conn_, SQLiteConnection::kCommit);
      if (auto commit = run.Prepare()) {
        if (const int rc = sqlite3_step(*commit); rc != SQLITE_DONE) (void)run.Failed(rc);
      }
    }
    if (sqlite3_get_autocommit(conn_.db.get()) == 0)
      sqlite3_exec(conn_.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (!pool_.Current(conn_)) pool_.CloseThisThread();
  }
  SQLiteReadScope(const SQLiteReadScope&) = delete;
  SQLiteReadScope& operator=(const SQLiteReadScope&) = delete;

 private:
  SQLiteConnectionPool& pool_;
  SQLiteConnection& conn_;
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
  {
    StatementRun run(**conn, SQLiteConnection::kBegin);
    auto begin = run.Prepare();
    PELLITH_RETURN_IF_ERROR(begin);
    if (const int rc = sqlite3_step(*begin); rc != SQLITE_DONE) return run.Failed(rc);
  }
  return std::make_unique<SQLiteReadScope>(*db_, **conn);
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

Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(std::string_view dbPath) {
  auto target = SqliteTargetFor(dbPath);
  PELLITH_RETURN_IF_ERROR(target);
  ConfigureSqliteOnce();
  auto pool = std::make_shared<SQLiteConnectionPool>(std::move(*target));
  auto first = pool->OpenFirst();
  PELLITH_RETURN_IF_ERROR(first);
  pool->GiveBack(std::move(*first));
  return std::make_unique<SQLiteStore>(std::move(pool));
}

}  // namespace pellith
