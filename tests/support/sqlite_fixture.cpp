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

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pellith-db-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << templ;
    return templ;
  }
  return std::string(buf.data());
}

}  // namespace

TempDb::TempDb(std::string_view fileName) : dir_(makeTempDir()), path_(dir_ + "/" + std::string(fileName)) {}

TempDb::~TempDb() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status TempDb::tryExec(std::string_view sql) const {
  sqlite3* raw = nullptr;
  // No URI interpretation: the path is a plain file name whatever it contains.
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return fail(std::string("open ") + path_ + ": " + (raw ? sqlite3_errmsg(raw) : "no memory"));
  char* err = nullptr;
  const std::string text(sql);
  if (sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errmsg(db.get());
    sqlite3_free(err);
    return fail(message);
  }
  return ok();
}

void TempDb::exec(std::string_view sql) const {
  if (auto st = tryExec(sql); !st) ADD_FAILURE() << "SQL failed: " << st.error().message << "\n  in: " << sql;
}

void TempDb::createDecisionTables(bool indexEdges) const {
  exec(
      "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
      "tags TEXT, timestamp TIMESTAMP);"
      "CREATE TABLE edges (source_id TEXT, target_id TEXT);");
  if (indexEdges) exec("CREATE INDEX edges_target ON edges(target_id);");
}

void TempDb::insertDecision(std::string_view id, std::string_view statement, std::string_view lifecycleState,
                            std::string_view roleExposureJson, std::string_view tagsJson,
                            std::string_view timestamp) const {
  exec("INSERT INTO decisions VALUES (" + quote(id) + ", " + quote(statement) + ", " + quote(lifecycleState) + ", " +
       quote(roleExposureJson) + ", " + quote(tagsJson) + ", " + quote(timestamp) + ");");
}

void TempDb::insertEdge(std::string_view source, std::string_view target) const {
  exec("INSERT INTO edges VALUES (" + quote(source) + ", " + quote(target) + ");");
}

std::string TempDb::quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace pellith::test
