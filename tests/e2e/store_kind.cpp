/*
 * Gives a test the database address to start a service with; the SQLite path passes straight
 * through, so the shared PostgreSQL server starts only once a PostgreSQL copy is asked for.
 */
#include "e2e/store_kind.h"

#include <chrono>
#include <memory>

#include "support/postgres_db.h"
#include "support/process.h"

namespace pellith::test {

using namespace std::chrono_literals;

std::string StoreKindName(StoreKind kind) { return kind == StoreKind::kSqlite ? "SQLite" : "PostgreSQL"; }

const PostgresServer& SharedPostgresServer() {
  // Initialised once, even with concurrent first calls; a failed start is kept as null, so the
  // check below must precede the dereference.
  static const std::unique_ptr<PostgresServer> kServer = [] {
    auto started = PostgresServer::Start();
    if (!started) ADD_FAILURE() << "no PostgreSQL server: " << started.error().message;
    return started ? std::make_unique<PostgresServer>(std::move(*started)) : nullptr;
  }();
  if (!kServer) std::abort();  // every test of the program would fail the same way
  return *kServer;
}

Result<std::string> DatabaseFor(StoreKind kind, const TempDb& db) {
  if (kind == StoreKind::kSqlite) return db.Path();
  auto target = PostgresDb::Create(SharedPostgresServer());
  PELLITH_RETURN_IF_ERROR(target);
  // A separate process reads the file, so `db` must be fully written and committed before this
  // call; later rows don't reach the copy.
  auto copy = ChildProcess::Spawn({PELLITH_COPY_DB_BIN, db.Path(), target->Uri()});
  PELLITH_RETURN_IF_ERROR(copy);
  const auto status = copy->WaitExit(60s);
  if (status != 0) return Fail("pellith-copy-db failed: " + copy->StderrText());
  return target->Uri();
}

}  // namespace pellith::test
