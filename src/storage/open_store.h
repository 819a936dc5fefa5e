#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "storage/storage.h"

namespace pellith {

// The store a database setting names, and how the start-up lines call it.
struct OpenedStore {
  std::unique_ptr<Storage> store;
  std::string_view name;  // "SQLite" or "PostgreSQL"
};

// A libpq connection URI (postgresql:// or postgres://) opens the PostgreSQL store; anything else is
// an SQLite path or file: URI. The error is the store's own.
Result<OpenedStore> OpenStore(std::string_view dbPath);

// "SQLite" or "PostgreSQL": the store a database setting names.
std::string_view StoreNameFor(std::string_view dbPath);

}  // namespace pellith
