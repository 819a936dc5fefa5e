// The decision-database generator, read back through the store the service uses.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"

namespace pellith {
namespace {

using test::ChildProcess;
using test::TempDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ids = std::vector<std::string>;

struct GenDbRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

GenDbRun RunGenDb(std::vector<std::string> args) {
  args.insert(args.begin(), PELLITH_GEN_DB_BIN);
  auto child = ChildProcess::Spawn(args);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  const auto code = child->WaitExit(std::chrono::seconds(60));
  EXPECT_TRUE(code.has_value()) << "pellith-gen-db did not finish";
  return GenDbRun{code.value_or(-1), child->StdoutText(), child->StderrText()};
}

std::unique_ptr<SQLiteStore> OpenStore(const std::string& path) {
  auto store = NewSQLiteStore(path);
  EXPECT_TRUE(store) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// Rows of a one-column query, as text.
Ids QueryColumn(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  Ids rows;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close_v2(raw);
    return rows;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.get()) << " in " << sql;
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    rows.emplace_back(text != nullptr ? text : "NULL");
  }
  sqlite3_finalize(stmt);
  return rows;
}

std::string Id(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "dr-%06d", n);
  return buf;
}

// Every decision can be read by the store (so its JSON columns are strict), and every edge joins
// two decisions that exist.
void ExpectWellFormed(const std::string& path, SQLiteStore& store) {
  for (const auto& decision : QueryColumn(path, "SELECT id FROM decisions")) {
    auto summary = store.GetDecisionMetadata(decision);
    ASSERT_TRUE(summary) << decision << ": " << summary.error().message;
    ASSERT_TRUE(summary->has_value()) << decision;
    EXPECT_FALSE((*summary)->Statement.empty()) << decision;
    EXPECT_THAT((*summary)->Timestamp, ::testing::EndsWith("Z")) << decision;
  }
  EXPECT_EQ(QueryColumn(path,
                        "SELECT count(*) FROM edges WHERE source_id NOT IN (SELECT id FROM decisions) "
                        "OR target_id NOT IN (SELECT id FROM decisions)"),
            Ids{"0"});
}

TEST(GenDbTest, DemoIsASmallConnectedStory) {
  TempDb db("demo.db");
  const GenDbRun run = RunGenDb({"--out", db.Path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("start with dr-000001"));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;

  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  ExpectWellFormed(db.Path(), *store);

  auto start = store->GetDecisionMetadata("dr-000001");
  ASSERT_TRUE(start && start->has_value());
  EXPECT_EQ((*start)->LifecycleState, "implementing");
  EXPECT_EQ((*start)->Timestamp, "2025-06-10T14:30:00Z");
  EXPECT_THAT(store->GetAncestors("dr-000001").value(), ElementsAre(Id(2), Id(3), Id(4)));

  // Every decision but the newest lies behind dr-000001 or is dr-000001 itself, and the graph
  // carries what the bundle rules look for.
  std::set<std::string> reached{Id(1)};
  std::vector<std::string> queue{Id(1)};
  std::set<std::string> tags, states;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto summary = store->GetDecisionMetadata(queue[i]).value().value();
    states.insert(summary.LifecycleState);
    for (const auto& t : summary.Tags.value_or(Ids{})) tags.insert(t);
    const auto ancestors = store->GetAncestors(queue[i]).value();
    for (const auto& a : ancestors) {
      if (reached.insert(a).second) queue.push_back(a);
    }
  }
  EXPECT_EQ(reached.size(), 13u);
  for (const char* tag : {"constraint", "requirement", "policy", "conflict", "high-risk", "critical"}) {
    EXPECT_TRUE(tags.count(tag)) << tag;
  }
  for (const char* state : {"pending", "proposed", "active", "implementing", "completed", "validated"}) {
    EXPECT_TRUE(states.count(state)) << state;
  }
  EXPECT_EQ(QueryColumn(db.Path(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'edges'"),
            Ids{"1"});
}

TEST(GenDbTest, RefusesToOverwriteWithoutForce) {
  TempDb db("out.db");
  { std::ofstream(db.Path()) << "precious"; }
  const GenDbRun refused = RunGenDb({"--out", db.Path(), "--shape", "chain", "--decisions", "100"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("--force"));
  EXPECT_EQ(test::ReadFileText(db.Path()), "precious");

  const GenDbRun forced = RunGenDb({"--out", db.Path(), "--shape", "chain", "--decisions", "100", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(QueryColumn(db.Path(), "SELECT count(*) FROM decisions"), Ids{"100"});
  // Nothing but the database is left in the directory.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(db.Dir())) files.push_back(e.path().filename());
  EXPECT_EQ(files, Ids{"out.db"});
}

TEST(GenDbTest, ChainLinksEachDecisionToTheNext) {
  TempDb db("chain.db");
  const GenDbRun run = RunGenDb({"--out", db.Path(), "--shape", "chain", "--decisions", "100", "--no-index"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  ExpectWellFormed(db.Path(), *store);
  for (int n = 1; n < 100; ++n) EXPECT_THAT(store->GetAncestors(Id(n)).value(), ElementsAre(Id(n + 1)));
  EXPECT_TRUE(store->GetAncestors(Id(100)).value().empty());
  EXPECT_EQ(QueryColumn(db.Path(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'edges'"),
            Ids{"0"});
}

TEST(GenDbTest, TreeNumbersAncestorsBreadthFirst) {
  TempDb db("tree.db");
  const GenDbRun run = RunGenDb({"--out", db.Path(), "--shape", "tree", "--decisions", "100", "--ancestors", "3"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto store = OpenStore(db.Path());
  ASSERT_TRUE(store);
  ExpectWellFormed(db.Path(), *store);
  EXPECT_THAT(store->GetAncestors(Id(1)).value(), ElementsAre(Id(2), Id(3), Id(4)));
  EXPECT_THAT(store->GetAncestors(Id(2)).value(), ElementsAre(Id(5), Id(6), Id(7)));
  EXPECT_THAT(store->GetAncestors(Id(33)).value(), ElementsAre(Id(98), Id(99), Id(100)));
  EXPECT_TRUE(store->GetAncestors(Id(34)).value().empty());
  EXPECT_EQ(QueryColumn(db.Path(), "SELECT count(*) FROM edges"), Ids{"99"});
}

TEST(GenDbTest, DagIsDeterministicBySeed) {
  TempDb db;
  auto generate = [&](const std::string& name, const std::string& seed) {
    const std::string path = db.Dir() + "/" + name;
    const GenDbRun run =
        RunGenDb({"--out", path, "--shape", "dag", "--decisions", "300", "--ancestors", "3", "--seed", seed});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return path;
  };
  const std::string a = generate("a.db", "7");
  const std::string b = generate("b.db", "7");
  const std::string c = generate("c.db", "8");
  const std::string everything =
      "SELECT group_concat(source_id || '>' || target_id, ',') FROM (SELECT * FROM edges ORDER BY rowid)";
  const std::string content =
      "SELECT group_concat(id || statement || lifecycle_state || coalesce(role_exposure, '') "
      "|| coalesce(tags, '') || timestamp, ',') FROM decisions";
  EXPECT_EQ(QueryColumn(a, everything), QueryColumn(b, everything));
  EXPECT_EQ(QueryColumn(a, content), QueryColumn(b, content));
  EXPECT_NE(QueryColumn(a, everything), QueryColumn(c, everything));

  auto store = OpenStore(a);
  ASSERT_TRUE(store);
  ExpectWellFormed(a, *store);
  for (int n = 1; n <= 300; ++n) {
    const auto ancestors = store->GetAncestors(Id(n)).value();
    EXPECT_EQ(ancestors.size(), static_cast<std::size_t>(std::min(3, 300 - n))) << Id(n);
    EXPECT_EQ(std::set<std::string>(ancestors.begin(), ancestors.end()).size(), ancestors.size()) << Id(n);
    for (const auto& anc : ancestors) EXPECT_GT(anc, Id(n));
  }
}

TEST(GenDbTest, RejectsBadArguments) {
  TempDb db;
  const std::string out = db.Dir() + "/x.db";
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--out"},
      {"--out", out, "--shape", "ring"},
      {"--out", out, "--shape", "chain", "--decisions", "0"},
      {"--out", out, "--shape", "chain", "--decisions", "1000001"},
      {"--out", out, "--shape", "chain", "--decisions", "12x"},
      {"--out", out, "--shape", "dag", "--ancestors", "0"},
      {"--out", out, "--shape", "chain", "--ancestors", "2"},
      {"--out", out, "--decisions", "100"},
      {"--out", out, "--seed", "-1", "--shape", "dag"},
      {"--out", out, "--force=yes"},
      {"--out", out, "--bogus"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const GenDbRun run = RunGenDb(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("usage:"));
  }
  EXPECT_FALSE(std::filesystem::exists(out));

  const GenDbRun help = RunGenDb({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("--shape"));
}

TEST(GenDbTest, FailsCleanlyWhenTheDirectoryIsMissing) {
  TempDb db;
  const GenDbRun run = RunGenDb({"--out", db.Dir() + "/missing/x.db"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("cannot create"));
}

}  // namespace
}  // namespace pellith
