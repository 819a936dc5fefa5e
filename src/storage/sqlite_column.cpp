/*
 * Sorts a result column by its declared type into time, boolean or plain; an expression column has
 * no declared type and so is read as stored.
 */
#include "storage/sqlite_column.h"

#include "common/ascii.h"

namespace pellith::internal {

DeclaredKind DeclaredKindOf(sqlite3_stmt* stmt, int col) {
  const char* decl = sqlite3_column_decltype(stmt, col);
  if (decl == nullptr) return DeclaredKind::kPlain;
  if (EqualsIgnoreCase(decl, "timestamp") || EqualsIgnoreCase(decl, "datetime") || EqualsIgnoreCase(decl, "date")) {
    return DeclaredKind::kTime;
  }
  if (EqualsIgnoreCase(decl, "boolean")) return DeclaredKind::kBoolean;
  return DeclaredKind::kPlain;
}

}  // namespace pellith::internal
