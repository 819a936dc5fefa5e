/*
 * Brackets a bulk load of the decision tables in one transaction. BeginFill opens it, then checks
 * and locks the tables; the caller writes its rows through the same PgLoader, and CommitFill ends
 * it. An error return before the commit leaves the transaction open, to be rolled back when the
 * loader is destroyed.
 */
#include "tools/postgres_target.h"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/postgres_schema.h"

namespace pellith::tools {

Result<FillStart> BeginFill(PgLoader& db, bool replace, std::string_view replaceOption) {
  PELLITH_RETURN_IF_ERROR(db.Exec("BEGIN"));
  auto encoding = db.QueryColumn("SHOW server_encoding");
  PELLITH_RETURN_IF_ERROR(encoding);
  if (encoding->size() != 1 || (*encoding)[0] != "UTF8") {
    return Fail(fmt::format("the database's encoding is {}, not UTF8 (create it with ENCODING 'UTF8')",
                            encoding->empty() ? std::string("unknown") : (*encoding)[0]));
  }
  PELLITH_RETURN_IF_ERROR(db.Exec(std::string(kCreateDecisionsSql)));
  PELLITH_RETURN_IF_ERROR(db.Exec(std::string(kCreateEdgesSql)));
  // SHARE ROW EXCLUSIVE: no other writer until the end of the transaction, readers go on.
  PELLITH_RETURN_IF_ERROR(db.Exec("LOCK TABLE decisions, edges IN SHARE ROW EXCLUSIVE MODE"));

  FillStart start;
  // Asked under the lock, so the answer holds while the rows are written. to_regclass gives NULL
  // for a missing name, where an error would abort the transaction.
  auto index = db.QueryColumn(fmt::format("SELECT to_regclass('{}') IS NOT NULL", kEdgesIndexName));
  PELLITH_RETURN_IF_ERROR(index);
  start.indexExisted = index->size() == 1 && (*index)[0] == "t";

  if (replace) {
    PELLITH_RETURN_IF_ERROR(db.Exec("DELETE FROM edges; DELETE FROM decisions"));
    return start;
  }
  // Each half yields its table's name if the table has a row; two names are joined as "decisions
  // and edges".
  auto held = db.QueryColumn(
      "SELECT 'decisions' WHERE EXISTS (SELECT FROM decisions) UNION ALL "
      "SELECT 'edges' WHERE EXISTS (SELECT FROM edges)");
  PELLITH_RETURN_IF_ERROR(held);
  if (!held->empty()) {
    return Fail(fmt::format("the database already holds rows in {}; {} replaces them", fmt::join(*held, " and "),
                            replaceOption));
  }
  return start;
}

Result<FillEnd> CommitFill(PgLoader& db) {
  PELLITH_RETURN_IF_ERROR(db.Exec("ANALYZE decisions, edges"));
  PELLITH_RETURN_IF_ERROR(db.Commit());
  FillEnd end;
  // The rows are committed by now, so a failure is recorded in the result instead of returned as
  // an error.
  if (auto vacuumed = db.Exec("VACUUM decisions, edges"); !vacuumed) end.vacuumError = vacuumed.error().message;
  return end;
}

}  // namespace pellith::tools
