/*
 * Gives a test a database of its own and fills it with SQL built here, every inserted value going
 * through Quote(). The helpers run through Exec(), which fails the current test and returns an
 * empty string on an error, while TryExec() hands the error back. Tables must exist before rows
 * are inserted.
 */
#include "support/postgres_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

namespace pellith::test {

namespace {

// The CREATE statements of docs/schema-postgres.sql, comments dropped.
std::string SchemaSql() {
  std::ifstream in(std::string(PELLITH_SOURCE_DIR) + "/docs/schema-postgres.sql");
  std::ostringstream sql;
  std::string line;
  while (std::getline(in, line)) {
    // Cuts at the first "--" wherever it stands, so the schema must not hold one inside a string
    // literal.
    if (const auto comment = line.find("--"); comment != std::string::npos) line.erase(comment);
    sql << line << '\n';
  }
  return sql.str();
}

}  // namespace

Result<PostgresDb> PostgresDb::Create(const PostgresServer& server) {
  static std::atomic<int> made{0};
  return Create(server, "pellith_test_" + std::to_string(made.fetch_add(1)));
}

Result<PostgresDb> PostgresDb::Create(const PostgresServer& server, std::string_view name) {
  PELLITH_RETURN_IF_ERROR(server.CreateDatabase(name));
  return PostgresDb(server, std::string(name));
}

// The server connects anew for each call, so a SET or a temporary table does not last until the
// next one.
Result<std::string> PostgresDb::TryExec(std::string_view sql) const { return server_->Exec(sql, name_); }

std::string PostgresDb::Exec(std::string_view sql) const {
  auto rows = TryExec(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return rows ? *rows : std::string();
}

void PostgresDb::CreateDecisionTables(bool nullable) const {
  std::string sql = SchemaSql();
  if (nullable) sql = std::regex_replace(sql, std::regex(" NOT NULL"), "");
  Exec(sql);
}

void PostgresDb::InsertDecision(std::string_view id, std::string_view statement, std::string_view lifecycleState,
                                std::string_view roleExposureJson, std::string_view tagsJson,
                                std::string_view timestamp) const {
  // No column list is given, so the values must keep the order of the table's columns.
  Exec("INSERT INTO decisions VALUES (" + Quote(id) + ", " + Quote(statement) + ", " + Quote(lifecycleState) + ", " +
       Quote(roleExposureJson) + ", " + Quote(tagsJson) + ", " + Quote(timestamp) + ")");
}

void PostgresDb::InsertEdge(std::string_view source, std::string_view target) const {
  Exec("INSERT INTO edges (source_id, target_id) VALUES (" + Quote(source) + ", " + Quote(target) + ")");
}

std::string PostgresDb::Quote(std::string_view text) {
  std::string out = "E'";
  for (const char c : text) {
    // Quotes and backslashes are doubled, as E'' strings read both specially: a\b'c becomes
    // E'a\\b''c'.
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace pellith::test
