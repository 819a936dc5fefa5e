#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "tools/postgres_loader.h"

namespace pellith::tools {

// What a database looked like when a tool began filling it.
struct FillStart {
  // The index on edges (target_id, seq) was there already; when it was not, a tool builds it after
  // writing the rows, one sort instead of an index insert per row.
  bool indexExisted = false;
};

// Begins the one transaction in which a tool fills the decision database: checks that the database
// holds UTF-8 text, creates the two tables when they are absent, and locks them against other
// writers (readers go on reading what was committed before). Then, with `replace`, it empties them
// (DELETE, so that readers in the middle of a transaction still see every row they saw before);
// without it, a table that already holds rows is an error that names `replaceOption`.
Result<FillStart> BeginFill(PgLoader& db, bool replace, std::string_view replaceOption);

// How the fill ended once committed.
struct FillEnd {
  // Why VACUUM failed; empty when it ran. The rows are committed either way.
  std::string vacuumError;
};

// Ends the fill: planner statistics for the new rows, COMMIT, then VACUUM (which cannot run inside a
// transaction), so that the rows are marked visible to every reader and the ancestors' lookups read
// the index alone from the first query on, rather than once autovacuum has come by.
Result<FillEnd> CommitFill(PgLoader& db);

}  // namespace pellith::tools
