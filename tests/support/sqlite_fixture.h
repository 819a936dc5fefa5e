#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith::test {

// An SQLite database file in a private temporary directory, removed with the directory when the
// object goes. The file does not exist until something writes to it (exec, or a store that opens
// it). Every exec uses a fresh connection that is closed again, so the fixture never holds a lock or
// a cached page between statements.
class TempDb {
 public:
  // `fileName` is the file's name inside the directory; any bytes but '/' and NUL.
  explicit TempDb(std::string_view fileName = "test.db");
  ~TempDb();
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  // Absolute path of the database file, and of its directory.
  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }

  // Runs one or more SQL statements; a failure is reported as a failure of the current test.
  void Exec(std::string_view sql) const;
  // Runs SQL and returns SQLite's error instead.
  Status TryExec(std::string_view sql) const;

  // Creates the decisions and edges tables in their usual form (timestamp declared TIMESTAMP),
  // with an index on edges(target_id) when asked.
  void CreateDecisionTables(bool indexEdges = false) const;
  // Inserts one decision row; the JSON columns take their text as given.
  void InsertDecision(std::string_view id, std::string_view statement, std::string_view lifecycleState,
                      std::string_view roleExposureJson, std::string_view tagsJson, std::string_view timestamp) const;
  // Inserts one edge: `target` derives from `source`.
  void InsertEdge(std::string_view source, std::string_view target) const;

  // `text` as an SQL string literal: single quotes around, inner single quotes doubled.
  static std::string Quote(std::string_view text);

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace pellith::test
