/*
 * Gives a test a throwaway SQLite database: the constructor makes a directory and picks a file
 * path in it, and the destructor deletes the directory with its contents. SQL ends up in TryExec,
 * which opens a connection of its own for each call. Exec turns its error into a test failure, and
 * the table and row helpers build SQL text for Exec. The insert helpers need the tables from
 * CreateDecisionTables to exist first.
 */
#include "support/sqlite_fixture.h"

#include "storage/sqlite_handle.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace pellith::test {

namespace {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pellith-db-XXXXXX";
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable copy that ends in NUL.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << templ;
    return templ;
  }
  return std::string(buf.data());
}

}  // namespace

// path_ is built from dir_, which works because dir_ is declared first in the class and so is
// initialised first.
TempDb::TempDb(std::string_view fileName) : dir_(MakeTempDir()), path_(dir_ + "/" + std::string(fileName)) {}

TempDb::~TempDb() {
  std::error_code ec;
  // With the error_code overload, a file system error during removal is dropped instead of being
  // thrown out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

Status TempDb::TryExec(std::string_view sql) const {
  sqlite3* raw = nullptr;
  // No URI interpretation: the path is a plain file name whatever it contains.
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is wrapped before rc is checked;
  // the handle also supplies the error text.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return Fail(std::string("open ") + path_ + ": " + (raw ? sqlite3_errmsg(raw) : "no memory"));
  char* err = nullptr;
  // sqlite3_exec wants a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases SQLite's buffer.
    std::string message = err != nullptr ? err : sqlite3_errmsg(db.get());
    sqlite3_free(err);
    return Fail(message);
  }
  return Ok();
}

void TempDb::Exec(std::string_view sql) const {
  if (auto st = TryExec(sql); !st) ADD_FAILURE() << "SQL failed: " << st.error().message << "\n  in: " << sql;
}

void TempDb::CreateDecisionTables(bool indexEdges) const {
  Exec(
      "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
      "tags TEXT, timestamp TIMESTAMP);"
      "CREATE TABLE edges (source_id TEXT, target_id TEXT);");
  if (indexEdges) Exec("CREATE INDEX edges_target ON edges(target_id);");
}

void TempDb::InsertDecision(std::string_view id, std::string_view statement, std::string_view lifecycleState,
                            std::string_view roleExposureJson, std::string_view tagsJson,
                            std::string_view timestamp) const {
  // The values are positional and must follow the column order in CreateDecisionTables.
  Exec("INSERT INTO decisions VALUES (" + Quote(id) + ", " + Quote(statement) + ", " + Quote(lifecycleState) + ", " +
       Quote(roleExposureJson) + ", " + Quote(tagsJson) + ", " + Quote(timestamp) + ");");
}

void TempDb::InsertEdge(std::string_view source, std::string_view target) const {
  Exec("INSERT INTO edges VALUES (" + Quote(source) + ", " + Quote(target) + ");");
}

std::string TempDb::Quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A quote is written twice, so it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace pellith::test
