#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_path.h"
#include "storage/sqlite_writer_gate.h"

// The connections of one store, one per thread, and the watch on the file they read. The calls each
// query makes are inline; opening a connection and switching files are not.
namespace pellith::internal {

// Settings that make every SQLite allocation take one process-wide mutex only to keep memory
// statistics nobody reads. They must precede SQLite's initialisation; when something in the process
// has already initialised SQLite, sqlite3_config refuses and the defaults stay.
void ConfigureSqliteOnce();

// The file a path names, told apart from any other by device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The regular file at `path`, or nullopt when there is none (gone, or something else now).
inline std::optional<FileId> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A connection as the pool holds it: with the file it opened and when, and the file's writer gate.
struct PooledConnection final : SQLiteConnection {
  PooledConnection() = default;
  // The database is closed before the gate is let go: the gate's last holder closes a descriptor of
  // the file, which would drop any lock still held through the database.
  ~PooledConnection() {
    for (auto& statement : statements) statement.reset();
    db.reset();
  }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  FileId file;                             // the file opened, when the pool watches the path
  std::uint64_t generation = 0;            // the pool's file generation when opened
  std::shared_ptr<SqliteWriterGate> gate;  // nullptr for a database with no file of its own
};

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
  Result<std::unique_ptr<PooledConnection>> OpenFirst() { return Open(true, kBusyTimeoutMs); }

  // Puts a connection on the free list, or closes it when it is of an older file or unfit.
  void GiveBack(std::unique_ptr<PooledConnection> conn) {
    conn->openWaitMs = 0;
    std::lock_guard lock(mu_);
    if (Current(*conn)) idle_.push_back(std::move(conn));
  }

  // The calling thread's connection: its own when still current, else one from the free list or a
  // new one. Opening waits at most `waitLimitMs` for a lock.
  Result<PooledConnection*> ConnectionForThisThread(int waitLimitMs);

  // Hands the calling thread's connection back, so that a store going away closes it.
  void ReleaseThisThread();

  // Closes the calling thread's connection; its next call opens another.
  void CloseThisThread();

  // Whether `conn` reads the file the path held when last looked at, and is fit for use.
  bool Current(const PooledConnection& conn) const {
    return !conn.mustReopen && conn.generation == generation_.load(std::memory_order_relaxed);
  }

  // One stat: whether the path now holds another file than the one `conn` reads. The first thread
  // to see a new file advances the generation and logs the switch.
  bool FileReplaced(const PooledConnection& conn) {
    if (!watching_) return false;
    const std::optional<FileId> seen = StatFile(target_.watchedFile);
    // A path with no file behind it (deleted, or not yet renamed into place) keeps what is open.
    if (!seen || *seen == conn.file) return false;
    return SwitchToReplacement(conn);
  }

 private:
  class ThreadConnections;
  static ThreadConnections& ThreadCache();

  // ConnectionForThisThread when the thread has no connection it can keep using.
  Result<PooledConnection*> NewConnectionForThisThread(int waitLimitMs);

  Result<std::unique_ptr<PooledConnection>> Open(bool first, int waitLimitMs);

  // FileReplaced once the path was seen to hold another file than `conn`'s.
  bool SwitchToReplacement(const PooledConnection& conn);

  std::unique_ptr<PooledConnection> TakeIdle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }

  // Under mu_: the path holds `file` now. The idle connections move to `retired`, to be closed
  // outside the lock.
  void SwitchToLocked(FileId file, std::vector<std::unique_ptr<PooledConnection>>& retired) {
    currentFile_ = file;
    generation_.fetch_add(1, std::memory_order_relaxed);
    retired.swap(idle_);
  }

  void LogSwitch() const;

  const SqliteTarget target_;
  bool watching_ = false;  // set by the first open, before the pool is shared
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mu_;
  FileId currentFile_;  // guarded by mu_
  std::vector<std::unique_ptr<PooledConnection>> idle_;
};

// The connections one thread holds, one per store it has used. Entries of stores that are gone are
// dropped (closing their connection) the next time the thread meets a store it has no entry for.
class SQLiteConnectionPool::ThreadConnections {
 public:
  ~ThreadConnections() {
    for (auto& e : entries_) {
      if (auto pool = e.pool.lock()) pool->GiveBack(std::move(e.conn));
    }
  }

  PooledConnection* Find(const SQLiteConnectionPool* pool) const {
    for (const auto& e : entries_) {
      if (e.key == pool && !e.pool.expired()) return e.conn.get();
    }
    return nullptr;
  }

  void Add(const std::shared_ptr<SQLiteConnectionPool>& pool, std::unique_ptr<PooledConnection> conn) {
    std::erase_if(entries_, [](const Entry& e) { return e.pool.expired(); });
    entries_.push_back(Entry{pool.get(), pool, std::move(conn)});
  }

  std::unique_ptr<PooledConnection> Remove(const SQLiteConnectionPool* pool) {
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
    std::unique_ptr<PooledConnection> conn;
  };
  std::vector<Entry> entries_;
};

inline SQLiteConnectionPool::ThreadConnections& SQLiteConnectionPool::ThreadCache() {
  thread_local ThreadConnections connections;
  return connections;
}

inline Result<PooledConnection*> SQLiteConnectionPool::ConnectionForThisThread(int waitLimitMs) {
  if (PooledConnection* conn = ThreadCache().Find(this)) {
    if (Current(*conn)) return conn;
    // Inside a read scope the connection serves to the scope's end, which closes it.
    if (sqlite3_get_autocommit(conn->db.get()) == 0) return conn;
  }
  return NewConnectionForThisThread(waitLimitMs);
}

}  // namespace pellith::internal
