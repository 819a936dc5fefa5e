#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith {

// Whether a database setting names a PostgreSQL database: a libpq connection URI, which begins with
// postgresql:// or postgres://. Anything else is an SQLite path.
bool IsPostgresUri(std::string_view dbPath);

// The URI with its password masked, for the log: user:pass@ becomes user:***@ and a password=
// parameter's value becomes ***. Everything else is kept as written.
std::string MaskPostgresUri(std::string_view uri);

// The password the URI carries, percent-decoded (empty when none), so that texts can be scrubbed of it.
std::string PostgresUriPassword(std::string_view uri);

// Checks the URI's syntax as libpq reads it, without connecting; the error is libpq's reason.
Status CheckPostgresUri(const std::string& uri);

}  // namespace pellith
