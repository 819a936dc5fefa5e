#include "storage/sqlite_pool.h"

#include <chrono>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "common/ascii.h"
#include "log/log.h"

namespace pellith::internal {

namespace {

constexpr const char* kConnectionPragmas[] = {
    "PRAGMA busy_timeout = 5000;",  // kBusyTimeoutMs
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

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

}  // namespace

void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Result<std::unique_ptr<PooledConnection>> SQLiteConnectionPool::Open(bool first, int waitLimitMs) {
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
    SqliteDb db(raw);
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
    auto conn = std::make_unique<PooledConnection>();
    conn->db = std::move(db);
    conn->gate = SqliteWriterGate::For(conn->db.get());
    conn->openWaitMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (!watched) return conn;

    std::vector<std::unique_ptr<PooledConnection>> retired;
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

bool SQLiteConnectionPool::SwitchToReplacement(const PooledConnection& conn) {
  std::vector<std::unique_ptr<PooledConnection>> retired;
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

Result<PooledConnection*> SQLiteConnectionPool::NewConnectionForThisThread(int waitLimitMs) {
  ThreadConnections& mine = ThreadCache();
  // The thread's own connection, if any, is of an older file or unfit, and closes here.
  mine.Remove(this);
  auto conn = TakeIdle();
  if (!conn) {
    auto opened = Open(false, waitLimitMs);
    PELLITH_RETURN_IF_ERROR(opened);
    conn = std::move(*opened);
  }
  PooledConnection* raw = conn.get();
  mine.Add(shared_from_this(), std::move(conn));
  return raw;
}

void SQLiteConnectionPool::CloseThisThread() { ThreadCache().Remove(this); }

void SQLiteConnectionPool::ReleaseThisThread() {
  if (auto conn = ThreadCache().Remove(this)) GiveBack(std::move(conn));
}

void SQLiteConnectionPool::LogSwitch() const {
  log::Printf("🔄 Database file replaced, reading the new file at {}", target_.watchedFile);
}

}  // namespace pellith::internal
