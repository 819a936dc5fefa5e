#pragma once

#include <sqlite3.h>

#include <memory>

namespace pellith {

// Owning handles for SQLite's connection and statement objects.
struct CloseSqliteDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeSqliteStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, CloseSqliteDb>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, FinalizeSqliteStatement>;

}  // namespace pellith
