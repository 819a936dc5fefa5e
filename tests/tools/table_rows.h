#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/postgres_server.h"

// The rows of a query as text, from either kind of decision database, for comparing the two.
namespace pellith::test {

using Row = std::vector<std::optional<std::string>>;  // nullopt for NULL

// The rows of `sql` on `database`, each column's text as PostgreSQL gives it.
std::vector<Row> PostgresRows(const PostgresServer& server, const std::string& database, const std::string& sql);

// The rows of `sql` on the SQLite file `path`, each column read as the service's SQLite store reads
// it (under its declared type: a TIMESTAMP column as RFC 3339 text).
std::vector<Row> SqliteRows(const std::string& path, const std::string& sql);

}  // namespace pellith::test
