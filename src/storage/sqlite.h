#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/decision.h"
#include "storage/storage.h"

namespace pellith {

namespace internal {
// Connections to one database file, shared by the store and by the threads that use it. Defined in
// sqlite_pool.h, kept out of this header so that the store's users never see SQLite's own types.
class SQLiteConnectionPool;
}  // namespace internal

// The decision store over an SQLite file. Safe for any number of threads: each thread keeps one
// pooled connection, with both queries prepared once on it.
//
// A locked database is waited for at most the 5 s busy timeout per call, opening the thread's
// connection included. A query that fails with anything but a lock drops the connection's prepared
// statements; one that shows the file damaged, unreadable or not matching the queries (corrupt, not
// a database, an I/O error, a changed or missing schema) also has the connection closed and opened
// anew on its next use, so the store recovers by itself once the file is sound again.
//
// When the file at a plain path is replaced by another one (renamed over it), the next read scope
// reads the new file: scopes under way finish on the old one, whose connections close as their
// scopes end (or, on a thread that was idle meanwhile, at its next call). The switch is logged once,
// the one line the store writes. A path that vanishes leaves the open connections serving, and no
// file is created in its place.
class SQLiteStore final : public Storage {
 public:
  // Made by NewSQLiteStore, which opens the pool.
  explicit SQLiteStore(std::shared_ptr<internal::SQLiteConnectionPool> db);
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // Every row of edges whose target_id is `id`, in the order SQLite yields them, duplicates kept.
  // A failure while reading the rows is an error; a partial list is never returned.
  Result<std::vector<std::string>> GetAncestors(std::string_view id) override;

  // The first decisions row whose id is `id`, or nullopt when there is none.
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override;

  // The same queries handing the row's texts and the ids over as SQLite has them, checked but with
  // no summary or list built.
  Result<bool> ReadDecisionForWalk(std::string_view id, DecisionRowSink& sink) override;
  Status ReadAncestorsForWalk(std::string_view id, AncestorSink& sink) override;

  // One read transaction on the calling thread's connection: the database's shared lock is taken
  // once for the whole group of queries instead of once per query, and every query sees the same
  // version of the file. Checks first (one stat) whether the file at the path was replaced.
  // nullptr when the thread is already inside one; an error when the thread's connection cannot
  // be opened or the transaction cannot begin.
  Result<std::unique_ptr<ReadScope>> BeginRead() override;

  // Opens the calling thread's connection (waiting at most the 5 s busy timeout), unless it has one.
  Status OpenForThisThread() override;

  // Reads the first row of each table on the calling thread's connection, waiting at most 1 s for a
  // lock; the error is SQLite's reason (or that the lock was not had within 1 s).
  Status Ping() override;

  // Looks the two tables (or views of their names) up in the file's schema, waiting at most 1 s.
  Status CheckTables() override;

 private:
  std::shared_ptr<internal::SQLiteConnectionPool> db_;
};

// Opens the store on `dbPath` (a plain path, a path with connection options after '?', or a file:
// URI; see SqliteOpenName) read-write, creating an empty file when none exists. One connection is
// opened at once to check that the database can be reached; its error is returned otherwise.
Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(std::string_view dbPath);

}  // namespace pellith
