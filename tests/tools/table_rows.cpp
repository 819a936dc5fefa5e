/*
 * Runs one query on a PostgreSQL database or an SQLite file and gives the rows in one shape, so
 * that the two results can be compared directly. A query that cannot be run records a test failure
 * and gives no rows, so an empty result alone does not tell a failed query from one that matched
 * nothing.
 */
#include "table_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "storage/sqlite_column.h"

namespace pellith::test {

std::vector<Row> PostgresRows(const PostgresServer& server, const std::string& database, const std::string& sql) {
  // Each row as one JSON object, its members in the order of the columns, so that no text can be
  // taken for a separator and NULL stays apart.
  auto text = server.Exec("SELECT row_to_json(r)::text FROM (" + sql + ") r", database);
  std::vector<Row> rows;
  if (!text) {
    ADD_FAILURE() << text.error().message << " in " << sql;
    return rows;
  }
  // JSON escapes a line feed inside a string, so a text value cannot break its row over two lines.
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    Row row;
    // ordered_json keeps the members in column order; plain json would sort them by name.
    for (const auto& value : nlohmann::ordered_json::parse(line)) {
      if (value.is_null()) {
        row.emplace_back();
      } else {
        row.emplace_back(value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Row> SqliteRows(const std::string& path, const std::string& sql) {
  std::vector<Row> rows;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes the handle before `opened` is checked, because SQLite usually hands one back on failure
  // too, and it must still be closed.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  sqlite3_stmt* stmt = nullptr;
  if (opened != SQLITE_OK || sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(raw) << " in " << sql;
    return rows;
  }
  // Declared after `db`, so the statement is finalized before the connection closes.
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
  std::string scratch;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
      auto text = internal::ColumnText(stmt, col, internal::DeclaredKindOf(stmt, col), scratch);
      row.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace pellith::test
