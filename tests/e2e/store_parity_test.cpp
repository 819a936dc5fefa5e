// The same answers from both stores: random decision databases, messy rows included, copied into
// PostgreSQL with pellith-copy-db, and every answer of a service on the file compared with the one
// of a service on the copy.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/service_fixture.h"
#include "e2e/store_kind.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

// A byte that is not UTF-8 reads as U+FFFD from both stores, but the bundle writes it from the SQLite
// file as the escape \ufffd, where the copy holds the character itself: the same JSON text.
std::string SameText(std::string body) {
  const std::string escaped = "\\ufffd";
  for (std::size_t at = body.find(escaped); at != std::string::npos; at = body.find(escaped, at)) {
    body.replace(at, escaped.size(), "\xEF\xBF\xBD");
  }
  return NormaliseBundle(std::move(body));
}

class Messy {
 public:
  explicit Messy(unsigned seed) : rng_(seed) {}

  std::string Pick(const std::vector<std::string>& options) { return options[rng_() % options.size()]; }
  int Below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool OneIn(int n) { return Below(n) == 0; }

  // An SQL value for a text column: usually plain, now and then with HTML, quotes, a multi-byte
  // character, a byte that is not UTF-8, a number or NULL.
  std::string Text(const std::string& plain, bool nullable = true) {
    switch (Below(12)) {
      case 0:
        return TempDb::Quote(plain + " <b>&\"q\"</b>");
      case 1:
        return TempDb::Quote(plain + " \xC3\xA9\xE2\x80\xA8");
      case 2:
        return fmt::format("CAST(X'{}ff' AS TEXT)", Hex(plain));
      case 3:
        return nullable && OneIn(2) ? "NULL" : TempDb::Quote(plain);
      case 4:
        return std::to_string(Below(1000));
      default:
        return TempDb::Quote(plain);
    }
  }

  // Texts a decision's row can be read with, and now and then one that makes the row unreadable.
  std::string Tags() {
    if (OneIn(8)) return Pick({"'[1]'", "'{}'", "''", "NULL"});
    return Pick({"'null'", "'[]'", R"('["constraint"]')", R"('["policy","policy","critical"]')",
                 R"('["high-risk","critical","conflict"]')", R"('["requirement", "x\u00e9"]')",
                 "CAST(X'5b2261ff225d' AS TEXT)", R"('["a",null]')"});
  }

  std::string Roles() {
    if (OneIn(8)) return Pick({R"('{"a":1}')", "'['", "NULL", R"('{"qa":null}')"});
    return Pick({"'null'", "'{}'", R"('{"architect":true,"sre":false}')", R"('{"b":true,"a":false,"b":false}')"});
  }

  std::string Time() {
    if (OneIn(15)) return "NULL";
    return Pick({"'2024-05-01 10:00:00'", "'2024-05-01T10:00:00.25+02:00'", "'2024-05-01'", "'2024-05-01 10:00'",
                 "'not a time'", "1714557600", "1714557600123", "1.5", "'2024-05-01 10:00:00Z'"});
  }

  std::string State() {
    return Pick({"'completed'", "'validated'", "'active'", "'implementing'", "'pending'", "'proposed'", "'Completed'",
                 "'superseded'"});
  }

 private:
  static std::string Hex(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  }

  std::mt19937 rng_;
};

TEST(StoreParity, RandomDatabasesGiveTheSameAnswersFromBothStores) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Messy m(seed);
    TempDb db;
    db.Exec(
        "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
        "timestamp TIMESTAMP); CREATE TABLE edges (source_id TEXT, target_id TEXT);"
        "CREATE INDEX edges_target ON edges(target_id);");
    constexpr int kDecisions = 70;
    std::vector<std::string> ids;
    for (int i = 0; i < kDecisions; ++i) ids.push_back(i % 9 == 4 ? fmt::format("d,{}\"x", i) : fmt::format("d{}", i));
    std::string sql;
    for (int i = 0; i < kDecisions; ++i) {
      if (m.OneIn(10)) continue;  // named by edges, not in decisions
      sql += fmt::format("INSERT INTO decisions VALUES ({}, {}, {}, {}, {}, {});\n", TempDb::Quote(ids[i]),
                         m.Text(fmt::format("statement {}", i)), m.OneIn(20) ? "NULL" : m.State(), m.Roles(), m.Tags(),
                         m.Time());
    }
    for (int i = 0; i < kDecisions; ++i) {
      for (int a = m.Below(4); a > 0; --a) {
        const std::string source = m.OneIn(25) ? "NULL" : TempDb::Quote(ids[m.Below(kDecisions)]);
        sql += fmt::format("INSERT INTO edges VALUES ({}, {});\n", source, TempDb::Quote(ids[i]));
      }
    }
    db.Exec(sql);

    auto copy = DatabaseFor(StoreKind::kPostgres, db);
    ASSERT_TRUE(copy) << copy.error().message;
    auto onFile = ServiceProcess::Start({.dbPath = db.Path()});
    auto onCopy = ServiceProcess::Start({.dbPath = *copy});
    ASSERT_TRUE(onFile && onCopy);
    auto fileClient = onFile->Connect();
    auto copyClient = onCopy->Connect();
    ASSERT_TRUE(fileClient && copyClient);

    int compared = 0;
    int ok = 0;
    for (int round = 0; round < 150; ++round) {
      const std::string start = m.OneIn(15) ? "missing" : ids[m.Below(kDecisions)];
      std::string body = "{\"start_id\":\"";
      for (const char c : start) {
        if (c == '"') body.push_back('\\');
        body.push_back(c);
      }
      body += fmt::format("\",\"max_hops\":{},\"top_k\":{},\"role\":\"{}\",\"query\":\"{}\"}}", m.Below(8) - 1,
                          m.Below(16), m.Pick({"", "architect"}), m.Pick({"", "why"}));
      auto fromFile = fileClient->Request("POST", "/decision/bundle", body);
      auto fromCopy = copyClient->Request("POST", "/decision/bundle", body);
      ASSERT_TRUE(fromFile && fromCopy) << body;
      EXPECT_EQ(fromFile->status, fromCopy->status) << body;
      EXPECT_EQ(SameText(fromFile->body), SameText(fromCopy->body)) << body;
      ++compared;
      ok += fromFile->status == 200 ? 1 : 0;
    }
    // The random requests reach every kind of answer, bundles most of all.
    EXPECT_GT(ok, compared / 3);
  }
}

}  // namespace
}  // namespace pellith::test
