#pragma once

#include <sqlite3.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "storage/float_text.h"
#include "storage/stored_time.h"

// Reading one column of an SQLite row as text, under the column's declared type.
namespace pellith::internal {

// What a column's declared type makes of its values: times and booleans are converted, anything
// else is read as stored.
enum class DeclaredKind : std::uint8_t { kPlain, kTime, kBoolean };

// The declared kind of column `col` of `stmt`; the type is matched whole, without regard to case.
DeclaredKind DeclaredKindOf(sqlite3_stmt* stmt, int col);

// The text of column `col` of the current row, read under the column's declared kind. The view
// points into SQLite's row (valid until the statement moves on) or into `scratch` when the value had
// to be converted.
//
// The value is fetched once and read through the sqlite3_value calls, which, unlike the column
// calls, do not each take the connection's mutex again. SQLite calls such a value unprotected: safe
// only while no other thread uses the connection, which holds here, as a connection serves one
// thread at a time.
//
// Always inlined: it runs for every column of every row, and at its size the compiler would keep
// an inline function of the header out of line, a call per column.
[[gnu::always_inline]] inline Result<std::string_view> ColumnText(sqlite3_stmt* stmt, int col, DeclaredKind kind,
                                                                  std::string& scratch) {
  sqlite3_value* value = sqlite3_column_value(stmt, col);
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return Fail(fmt::format("scan error on column index {}, name \"{}\": converting NULL to string is unsupported",
                              col, sqlite3_column_name(stmt, col)));
    case SQLITE_INTEGER: {
      const sqlite3_int64 v = sqlite3_value_int64(value);
      switch (kind) {
        case DeclaredKind::kTime:
          scratch = TimeTextFromUnix(v);
          return std::string_view(scratch);
        case DeclaredKind::kBoolean:
          return std::string_view(v > 0 ? "true" : "false");
        case DeclaredKind::kPlain:
          break;
      }
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
      scratch.assign(buf, end);
      return std::string_view(scratch);
    }
    case SQLITE_FLOAT:
      scratch = FloatText(sqlite3_value_double(value));
      return std::string_view(scratch);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const std::string_view text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
      if (kind == DeclaredKind::kTime) {
        TimeTextFromStoredText(text, scratch);
        return std::string_view(scratch);
      }
      return text;
    }
    default: {  // SQLITE_BLOB: its bytes
      const auto* p = static_cast<const char*>(sqlite3_value_blob(value));
      const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
      return p != nullptr ? std::string_view(p, n) : std::string_view{};
    }
  }
}

}  // namespace pellith::internal
