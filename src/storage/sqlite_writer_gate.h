#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// Lets a writer of another process into a rollback-journal database that this process reads without
// a pause.
//
// SQLite's locks on such a file are POSIX locks, which belong to the process: once one connection
// of the process holds SHARED, the others take SHARED by counting, without asking the kernel, even
// while a writer of another process holds PENDING (waiting for the readers to leave). Under steady
// load some read of the process is always open, the process's shared lock never drops, and the
// writer waits until its busy timeout fails it. A second process reading would be held back by the
// writer's PENDING lock and let the shared lock drop.
//
// The gate does that for the process: before a read transaction begins while others are open, one
// fcntl(F_GETLK) asks whether another process holds SQLite's pending byte; if one does, the new
// transaction waits until the open ones have ended, so that the process's shared lock drops, or
// until the writer no longer holds the byte (it has written, or given up), at most its wait limit.
// A transaction let go while the writer still waits asks the kernel for SHARED itself, which the
// writer's PENDING refuses until the writer is done: SQLite's busy wait covers that as for any other
// process. A WAL database is not affected: its writers never take the pending byte.
namespace pellith::internal {

class SqliteWriterGate {
 public:
  // The gate of the database file `db` has open as "main", shared by every connection of the
  // process to that file; nullptr when it has no file of its own (in memory, temporary) or the file
  // cannot be opened for reading.
  //
  // The gate keeps a descriptor of the file open, and closing a descriptor drops every POSIX lock
  // the process holds on the file: so there is one gate per file, closed only when the last
  // connection holding it has gone (a connection holds its gate until after its database is closed).
  static std::shared_ptr<SqliteWriterGate> For(sqlite3* db);

  SqliteWriterGate(int fd, dev_t device, ino_t inode) : fd_(fd), device_(device), inode_(inode) {}
  ~SqliteWriterGate();
  SqliteWriterGate(const SqliteWriterGate&) = delete;
  SqliteWriterGate& operator=(const SqliteWriterGate&) = delete;

  // Before a read transaction begins: when another is open and a writer of another process waits,
  // waits until none is open or the writer no longer waits, at most `waitLimitMs`. Then counts the
  // new one as open. The milliseconds waited (0 on the usual path).
  int Enter(int waitLimitMs) {
    const int waited = open_.load() != 0 && WriterWaiting() ? WaitForOpenReadsToEnd(waitLimitMs) : 0;
    open_.fetch_add(1);
    return waited;
  }

  // After the read transaction has ended (its lock released).
  void Leave() {
    if (open_.fetch_sub(1) == 1 && waiting_.load() != 0) {
      std::lock_guard lock(mu_);
      drained_.notify_all();
    }
  }

  // Whether another process holds (or waits with) SQLite's pending byte: a writer that wants the
  // exclusive lock. Locks of this process never count.
  bool WriterWaiting() const;

 private:
  int WaitForOpenReadsToEnd(int waitLimitMs);

  const int fd_;
  const dev_t device_;
  const ino_t inode_;
  std::atomic<std::int64_t> open_{0};     // read transactions of the process open on the file
  std::atomic<std::int64_t> waiting_{0};  // transactions waiting for them to end
  std::mutex mu_;
  std::condition_variable drained_;
};

}  // namespace pellith::internal
