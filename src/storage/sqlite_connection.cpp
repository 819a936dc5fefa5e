#include "storage/sqlite_connection.h"

namespace pellith::internal {

void SQLiteConnection::AfterFailure(int rc, bool preparing, Query query) {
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

}  // namespace pellith::internal
