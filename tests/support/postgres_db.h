#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/postgres_server.h"

namespace pellith::test {

// One database of a PostgreSQL server for one test, made fresh under a name of its own, with
// helpers shaped like TempDb's. The server must outlive it.
class PostgresDb {
 public:
  // A new, empty database on `server`.
  static Result<PostgresDb> Create(const PostgresServer& server);
  // A new, empty database of the given name (which must be free on the server).
  static Result<PostgresDb> Create(const PostgresServer& server, std::string_view name);

  const std::string& Name() const { return name_; }
  std::string Uri() const { return server_->Uri(name_); }

  // Runs SQL; a failure is reported as a failure of the current test. The rows as Exec gives them.
  std::string Exec(std::string_view sql) const;
  Result<std::string> TryExec(std::string_view sql) const;

  // The tables of docs/schema-postgres.sql; with `nullable`, the same without NOT NULL, so that rows
  // other tools could write into a laxer schema can be tested.
  void CreateDecisionTables(bool nullable = false) const;
  void InsertDecision(std::string_view id, std::string_view statement, std::string_view lifecycleState,
                      std::string_view roleExposureJson, std::string_view tagsJson, std::string_view timestamp) const;
  void InsertEdge(std::string_view source, std::string_view target) const;

  // `text` as an SQL string literal (E'...' with backslashes and quotes escaped).
  static std::string Quote(std::string_view text);

 private:
  PostgresDb(const PostgresServer& server, std::string name) : server_(&server), name_(std::move(name)) {}

  const PostgresServer* server_;
  std::string name_;
};

}  // namespace pellith::test
