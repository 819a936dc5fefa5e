#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "support/postgres_server.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {

// The two stores the service reads from; end-to-end tests of bundles run on both.
enum class StoreKind { kSqlite, kPostgres };

inline const auto kBothStores = ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres);

// "SQLite" or "PostgreSQL", for the names of parameterised tests.
std::string StoreKindName(StoreKind kind);
inline std::string StoreKindParamName(const ::testing::TestParamInfo<StoreKind>& info) {
  return StoreKindName(info.param);
}

// A PostgreSQL server for the whole test program, started on first use and stopped at its end.
const PostgresServer& SharedPostgresServer();

// The service's PELLITH_DB_PATH for what `db` holds: the file's path, or the URI of a fresh
// PostgreSQL database filled from the file by pellith-copy-db, as an operator moves one.
Result<std::string> DatabaseFor(StoreKind kind, const TempDb& db);

}  // namespace pellith::test
