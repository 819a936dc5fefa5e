/*
 * One test of the setting's form picks both the backend opened and the name reported for it, so
 * the two agree.
 */
#include "storage/open_store.h"

#include <string>

#include "storage/postgres.h"
#include "storage/postgres_uri.h"
#include "storage/sqlite.h"

namespace pellith {

std::string_view StoreNameFor(std::string_view dbPath) { return IsPostgresUri(dbPath) ? "PostgreSQL" : "SQLite"; }

Result<OpenedStore> OpenStore(std::string_view dbPath) {
  if (IsPostgresUri(dbPath)) {
    // Fails only on an invalid URI; an unreachable server still yields a store.
    auto store = NewPostgresStore(std::string(dbPath));
    PELLITH_RETURN_IF_ERROR(store);
    return OpenedStore{std::move(*store), StoreNameFor(dbPath)};
  }
  auto store = NewSQLiteStore(dbPath);
  PELLITH_RETURN_IF_ERROR(store);
  return OpenedStore{std::move(*store), StoreNameFor(dbPath)};
}

}  // namespace pellith
