#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/sqlite_column.h"
#include "storage/sqlite_handle.h"

namespace pellith::tools {

// The columns of decisions in the order of the service's query.
inline constexpr std::array<std::string_view, 6> kDecisionColumnNames{
    "id", "statement", "lifecycle_state", "role_exposure", "tags", "timestamp"};

// One row of decisions as the service's SQLite store reads it: each column's text under its declared
// type (nullopt for a NULL, which the store cannot read), valid until the next row is read.
struct DecisionSourceRow {
  std::int64_t rowid = 0;
  bool byPlace = false;  // the table has no rowids: `rowid` is the row's place in it
  std::array<std::optional<std::string_view>, kDecisionColumnNames.size()> columns;
};

// One row of edges: source_id read as the store reads it, target_id as stored (the store only
// compares it with the id it looks for, never reads it as text).
struct EdgeSourceRow {
  std::int64_t rowid = 0;
  bool byPlace = false;
  std::optional<std::string_view> sourceId;
  std::optional<std::string_view> targetId;
};

// How many rows each table holds, and which columns hold a NULL in a row the store can find (a
// decisions row with an id, an edges row with a target_id).
struct SourceCounts {
  std::int64_t decisions = 0;
  std::int64_t edges = 0;
  std::array<bool, kDecisionColumnNames.size()> decisionNulls{};  // by column; the id's is always false
  bool edgeSourceNulls = false;
};

// A decision database in SQLite, opened read-only and read in one read transaction, so that every
// query sees the same state of it. Decisions come in rowid order (where a duplicated id is met first
// by the store), edges in rowid order (the order the store meets a target's ancestors in). A table
// without rowids is read in the order of its key, as the store's scans meet its rows.
class SqliteSource {
 public:
  // `path` is read as the service reads its database setting (a file: URI, or options after '?').
  static Result<std::unique_ptr<SqliteSource>> Open(const std::string& path);

  Result<SourceCounts> Count();
  // The index the store's lookup of a target's ancestors reads through when it gives them in an
  // order of its own rather than by rowid (an index on target_id and more columns, such as
  // (target_id, source_id)); empty when they come in rowid order.
  Result<std::string> AncestorsOrderingIndex();
  // The next row; false after the last.
  Result<bool> NextDecision(DecisionSourceRow& row);
  Result<bool> NextEdge(EdgeSourceRow& row);

 private:
  struct Cursor {
    SqliteStatement stmt;
    bool rowids = true;
    std::int64_t place = 0;
    std::array<internal::DeclaredKind, kDecisionColumnNames.size()> kinds{};
    std::array<std::string, kDecisionColumnNames.size()> scratch;
  };

  // Prepares `columns` of `table` in rowid order, or in table order when it has no rowid.
  Status Start(Cursor& cursor, std::string_view table, std::string_view columns);
  // Steps the cursor; false after the last row.
  Result<bool> Step(Cursor& cursor, std::int64_t& rowid, bool& byPlace);
  std::optional<std::string_view> Column(Cursor& cursor, int col, internal::DeclaredKind kind, std::string& scratch);
  std::unexpected<Error> Failed() const;

  std::string path_;
  SqliteDb db_;
  Cursor decisions_;
  Cursor edges_;
};

}  // namespace pellith::tools
