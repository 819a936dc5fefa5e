#pragma once

// A temporary database shaped like the generator's dag, for the benchmarks that need one of their
// own: decisions "dr-000001".."dr-NNNNNN", each deriving from `ancestors` older ones (higher
// numbers), edges indexed on target_id. Removed when the object goes.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pellith::bench {

// A xorshift64 sequence seeded from the benchmark thread's index, so that threads look up different
// decisions without sharing a generator.
class ThreadIdPicker {
 public:
  explicit ThreadIdPicker(int threadIndex) : x_(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(threadIndex + 1)) {}
  // The next pick in [0, n).
  std::uint64_t Next(std::uint64_t n) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_ % n;
  }

 private:
  std::uint64_t x_;
};

inline std::string DecisionId(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "dr-%06d", n);
  return buf;
}

struct GraphDbOptions {
  const char* dirPrefix = "pellith-bench";  // of the directory under /tmp
  int decisions = 10000;
  int ancestors = 2;
  int span = 0;  // ancestors are among the next `span` decisions; 0: among all older ones
  // The row's texts; with statementNamesId the statement ends in " (<id>)".
  const char* statement = "Adopt Kafka for billing";
  bool statementNamesId = false;
  const char* roleExposure = R"({"architect":true})";
  const char* tags = R"(["constraint"])";
};

class TempGraphDb {
 public:
  explicit TempGraphDb(const GraphDbOptions& o) {
    std::string dirTemplate = std::string("/tmp/") + o.dirPrefix + "-XXXXXX";
    if (mkdtemp(dirTemplate.data()) == nullptr) std::abort();
    dir_ = dirTemplate;
    path_ = dir_ + "/bench.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    std::string sql =
        "PRAGMA journal_mode = OFF; BEGIN;"
        "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
        "tags TEXT, timestamp TIMESTAMP);"
        "CREATE TABLE edges (source_id TEXT, target_id TEXT);";
    std::uint64_t x = 42;
    for (int n = 1; n <= o.decisions; ++n) {
      const std::string id = DecisionId(n);
      sql += "INSERT INTO decisions VALUES ('" + id + "', '" + o.statement;
      if (o.statementNamesId) sql += " (" + id + ")";
      sql += std::string("', 'active', '") + o.roleExposure + "', '" + o.tags + "', '2025-05-01 10:00:00');";
      for (int k = 0; k < o.ancestors && n < o.decisions; ++k) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const int span = o.span > 0 ? std::min(o.span, o.decisions - n) : o.decisions - n;
        const int ancestor = n + 1 + static_cast<int>((x >> 33) % static_cast<std::uint64_t>(span));
        sql += "INSERT INTO edges VALUES ('" + DecisionId(ancestor) + "', '" + id + "');";
      }
      ids_.push_back(id);
    }
    sql += "CREATE INDEX edges_target_id ON edges(target_id); COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  ~TempGraphDb() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  TempGraphDb(const TempGraphDb&) = delete;
  TempGraphDb& operator=(const TempGraphDb&) = delete;

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Ids() const { return ids_; }

 private:
  std::string dir_;
  std::string path_;
  std::vector<std::string> ids_;
};

}  // namespace pellith::bench
