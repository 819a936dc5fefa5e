// pellith-copy-db, from SQLite files into a real PostgreSQL server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/postgres.h"
#include "storage/sqlite.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/sqlite_fixture.h"
#include "table_rows.h"
#include "tool_run.h"

namespace pellith::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDatabase = "copy";

ToolRun RunCopyDb(std::vector<std::string> args) { return RunTool(PELLITH_COPY_DB_BIN, std::move(args)); }

class CopyDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = PostgresServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::make_unique<PostgresServer>(std::move(*server));
    ASSERT_TRUE(server_->CreateDatabase(kDatabase));
  }

  std::string Uri() const { return server_->Uri(kDatabase); }
  std::string Query(const std::string& sql) const {
    auto text = server_->Exec(sql, kDatabase);
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
  }
  std::vector<Row> Decisions() const {
    return PostgresRows(*server_, kDatabase,
                        "SELECT id, statement, lifecycle_state, role_exposure, tags, \"timestamp\" FROM decisions "
                        "ORDER BY id COLLATE \"C\"");
  }
  std::vector<Row> Edges() const {
    return PostgresRows(*server_, kDatabase, "SELECT source_id, target_id FROM edges ORDER BY seq");
  }

  std::unique_ptr<PostgresServer> server_;
};

// A source with a row of every kind that needs care, and ids that say what each is.
void WriteMessySource(const TempDb& db) {
  db.Exec(
      "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
      "timestamp TIMESTAMP);"
      "CREATE TABLE edges (source_id TEXT, target_id TEXT);"
      "INSERT INTO decisions VALUES "
      "('dr-text-time', 'tab' || char(9) || 'newline' || char(10) || 'return' || char(13) || 'back\\slash', "
      "  'active', '{\"sre\":true}', '[\"policy\"]', '2024-05-01 10:00:00'),"
      "('dr-int-time', 'seconds', 'completed', 'null', 'null', 1714557600),"
      "('dr-real', 1.5, 'pending', 'null', '[]', 1714557600123),"
      "('dr-blob', x'626c6f62', 'active', '{}', 'null', '2024-05-01 10:00:00.25+02:00'),"
      "('dr-bad-utf8', CAST(x'6261642062797465ff2e' AS TEXT), 'active', 'null', 'null', 'not a time'),"
      // The only NULL role_exposure is in a row left out: the column keeps its NOT NULL.
      "('dr-nul', CAST(x'6e756c00' AS TEXT), 'active', NULL, 'null', '2024-05-01'),"
      "('dr-null-tags', 'no tags', 'active', 'null', NULL, '2024-05-01'),"
      "(NULL, 'no id', 'active', 'null', 'null', '2024-05-01'),"
      "('dr-text-time', 'a later row with the same id', 'active', 'null', 'null', '2024-05-01');"
      // Inserted out of rowid order; the copy keeps the rowid order.
      "INSERT INTO edges (rowid, source_id, target_id) VALUES "
      "(9, 'dr-blob', 'dr-text-time'),"
      "(2, 'dr-real', 'dr-text-time'),"
      "(4, 'dr-missing', 'dr-text-time'),"
      "(3, 'dr-int-time', 'dr-text-time'),"
      "(5, 'dr-real', 'dr-text-time'),"  // a link written twice
      "(6, NULL, 'dr-blob'),"
      "(7, 'dr-real', NULL),"
      "(8, CAST(x'610062' AS TEXT), 'dr-int-time'),"
      "(1, CAST(x'64722dff' AS TEXT), 'dr-real');");
}

TEST_F(CopyDbTest, CopiesAMessyDatabaseAndSaysWhatItDid) {
  TempDb source("messy.db");
  WriteMessySource(source);
  const ToolRun run = RunCopyDb({source.Path(), Uri()});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_THAT(Decisions(),
              ElementsAre(Row{"dr-bad-utf8", "bad byte" + fffd + ".", "active", "null", "null", "0001-01-01T00:00:00Z"},
                          Row{"dr-blob", "blob", "active", "{}", "null", "2024-05-01T10:00:00.25+02:00"},
                          Row{"dr-int-time", "seconds", "completed", "null", "null", "2024-05-01T10:00:00Z"},
                          Row{"dr-null-tags", "no tags", "active", "null", std::nullopt, "2024-05-01T00:00:00Z"},
                          Row{"dr-real", "1.5", "pending", "null", "[]", "2024-05-01T10:00:00.123Z"},
                          Row{"dr-text-time", "tab\tnewline\nreturn\rback\\slash", "active", "{\"sre\":true}",
                              "[\"policy\"]", "2024-05-01T10:00:00Z"}));
  EXPECT_THAT(Edges(), ElementsAre(Row{"dr-" + fffd, "dr-real"}, Row{"dr-real", "dr-text-time"},
                                   Row{"dr-int-time", "dr-text-time"}, Row{"dr-missing", "dr-text-time"},
                                   Row{"dr-real", "dr-text-time"}, Row{std::nullopt, "dr-blob"},
                                   Row{"dr-blob", "dr-text-time"}));
  // Only the columns that hold a NULL lost their NOT NULL; the index was built.
  EXPECT_EQ(Query("SELECT attrelid::regclass || '.' || attname FROM pg_attribute WHERE attrelid IN "
                  "('decisions'::regclass, 'edges'::regclass) AND attnum > 0 AND NOT attnotnull ORDER BY 1"),
            "decisions.tags\nedges.source_id");
  EXPECT_EQ(Query("SELECT indexdef FROM pg_indexes WHERE indexname = 'edges_target_seq'"),
            "CREATE INDEX edges_target_seq ON public.edges USING btree (target_id, seq) INCLUDE (source_id)");
  // Analysed in the transaction, vacuumed after it, so that the lookups can read the index alone.
  EXPECT_EQ(Query("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_stat_user_tables "
                  "WHERE last_analyze IS NOT NULL AND last_vacuum IS NOT NULL"),
            "decisions,edges");

  EXPECT_THAT(run.out, HasSubstr("copied " + source.Path() + " into " + Uri() + " in "));
  EXPECT_THAT(run.out, HasSubstr("\ndecisions: 6 rows copied, 3 left out\n"));
  EXPECT_THAT(run.out, HasSubstr("\nedges: 7 rows copied, 2 left out\n"));
  EXPECT_THAT(run.out, HasSubstr("\nbytes that are not UTF-8, written as U+FFFD: 2 (decisions 1, edges 1)\n"));
  EXPECT_THAT(run.out, HasSubstr("\nleft out: 1 decisions row with a NULL id (the service's lookup by id never finds "
                                 "one): rowid 8\n"));
  EXPECT_THAT(run.out, HasSubstr("\nleft out: 1 decisions row with a NUL byte (PostgreSQL cannot hold one in text): "
                                 "\"dr-nul\" (statement)\n"));
  EXPECT_THAT(run.out, HasSubstr("\nleft out: 1 decisions row with the id of an earlier row (the service reads the "
                                 "earlier one): \"dr-text-time\" (rowid 9)\n"));
  EXPECT_THAT(run.out, HasSubstr("\nleft out: 1 edges row with a NULL target_id (the service's lookup by target_id "
                                 "never finds one): rowid 7\n"));
  EXPECT_THAT(run.out, HasSubstr("\nleft out: 1 edges row with a NUL byte (PostgreSQL cannot hold one in text): "
                                 "rowid 8 (source_id)\n"));
  EXPECT_THAT(run.out, HasSubstr("\nkept with NULL: 1 decisions row (unreadable to the service, as in SQLite): "
                                 "\"dr-null-tags\" (tags)\n"));
  EXPECT_THAT(run.out, HasSubstr("\nkept with NULL: 1 edges row with a NULL source_id (the ancestors of its target "
                                 "unreadable, as in SQLite): rowid 6\n"));
  EXPECT_THAT(run.out, HasSubstr("\nNOT NULL dropped from decisions.tags, edges.source_id, "));
  EXPECT_EQ(run.err, "");
}

// Renders what a store gives for a decision: its summary or its error, and its ancestors or theirs.
std::string Answer(Storage& store, const std::string& id) {
  std::string out;
  auto metadata = store.GetDecisionMetadata(id);
  if (!metadata) {
    out = "error: " + metadata.error().message;
  } else if (!metadata->has_value()) {
    out = "none";
  } else {
    const DecisionRecordSummary& d = **metadata;
    out = fmt::format("{}|{}|{}|{}|{}|{}", d.ID, d.Timestamp, d.Statement, d.LifecycleState,
                      d.Tags ? fmt::format("{}", fmt::join(*d.Tags, ",")) : "null",
                      d.RoleExposure ? std::to_string(d.RoleExposure->size()) : "null");
  }
  auto ancestors = store.GetAncestors(id);
  out += ancestors ? fmt::format(" <- {}", fmt::join(*ancestors, ",")) : " <- error: " + ancestors.error().message;
  return out;
}

TEST_F(CopyDbTest, ThePostgresStoreReadsTheCopyAsTheSqliteStoreReadsTheSource) {
  // Everything here can be held as it is: both stores must answer alike, failures included.
  TempDb source("source.db");
  source.Exec(
      "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
      "timestamp DATETIME);"
      "CREATE TABLE edges (source_id TEXT, target_id TEXT);"
      "CREATE INDEX edges_target ON edges(target_id);"
      "INSERT INTO decisions VALUES "
      "('a', 'first', 'active', '{\"sre\":true}', '[\"policy\"]', '2024-05-01 10:00'),"
      "('b', 2.25, 'validated', 'null', 'null', 1714557600),"
      "('c', x'c3a9', 'pending', '{}', '[]', '2024-05-01T10:00:00+01:30'),"
      "('d', 'null state', NULL, 'null', 'null', '2024-05-01'),"
      "('e', 'bad json', 'active', '[1]', 'null', '2024-05-01'),"
      "('a', 'shadowed', 'active', 'null', 'null', '2024-05-01');"
      "INSERT INTO edges VALUES ('b', 'a'), ('c', 'a'), ('b', 'a'), ('zz', 'a'), ('d', 'a'), ('e', 'b'), "
      "(NULL, 'c'), ('a', 'c'), ('a', NULL);");
  const ToolRun run = RunCopyDb({source.Path(), Uri()});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  auto sqlite = NewSQLiteStore(source.Path());
  ASSERT_TRUE(sqlite) << sqlite.error().message;
  auto postgres = NewPostgresStore(Uri());
  ASSERT_TRUE(postgres) << postgres.error().message;
  for (const std::string id : {"a", "b", "c", "d", "e", "zz", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Answer(**postgres, id), Answer(**sqlite, id));
  }
  EXPECT_THAT(Answer(**sqlite, "d"), HasSubstr("converting NULL to string is unsupported"));
  EXPECT_THAT(Answer(**sqlite, "c"), HasSubstr("<- error: "));
}

TEST_F(CopyDbTest, EdgesKeepTheirRowidOrderAsSeq) {
  TempDb source("order.db");
  source.CreateDecisionTables(true);
  // Rowids against the order of the targets and of the sources, so that no other order fits.
  source.Exec(
      "INSERT INTO edges (rowid, source_id, target_id) VALUES (30, 'a', 't1'), (10, 'c', 't2'), (20, 'b', 't1'), "
      "(40, 'a', 't2'), (5, 'd', 't1')");
  const ToolRun run = RunCopyDb({source.Path(), Uri()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(PostgresRows(*server_, kDatabase, "SELECT seq, source_id, target_id FROM edges ORDER BY seq"),
              ElementsAre(Row{"1", "d", "t1"}, Row{"2", "c", "t2"}, Row{"3", "b", "t1"}, Row{"4", "a", "t1"},
                          Row{"5", "a", "t2"}));
  EXPECT_THAT(run.out, Not(HasSubstr("order of ancestors")));

  // An index that gives a target's ancestors in an order of its own is named, and seq stays as it is.
  source.Exec("CREATE INDEX \"by source\" ON edges(target_id, source_id)");
  const ToolRun again = RunCopyDb({"--replace", source.Path(), Uri()});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("\norder of ancestors: the SQLite store reads them through the index \"by "
                                   "source\", in its order; seq keeps the rowid order"));
  EXPECT_THAT(Edges(), ElementsAre(Row{"d", "t1"}, Row{"c", "t2"}, Row{"b", "t1"}, Row{"a", "t1"}, Row{"a", "t2"}));
}

TEST_F(CopyDbTest, ReadsTablesWithoutRowidsInTheOrderOfTheirKey) {
  TempDb source("keyed.db");
  source.Exec(
      "CREATE TABLE decisions (id TEXT PRIMARY KEY, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, "
      "tags TEXT, timestamp TIMESTAMP) WITHOUT ROWID;"
      "CREATE TABLE edges (source_id TEXT, target_id TEXT, PRIMARY KEY (target_id, source_id)) WITHOUT ROWID;"
      "INSERT INTO decisions VALUES ('t', 's', 'active', 'null', 'null', '2024-05-01');"
      "INSERT INTO edges VALUES ('z', 't'), ('x', 't'), ('y', 't'), ('w', CAST(x'00' AS TEXT));");
  const ToolRun run = RunCopyDb({source.Path(), Uri()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The store meets a target's ancestors in the order of the key, and so does the copy.
  auto sqlite = NewSQLiteStore(source.Path());
  ASSERT_TRUE(sqlite) << sqlite.error().message;
  ASSERT_THAT((*sqlite)->GetAncestors("t").value(), ElementsAre("x", "y", "z"));
  EXPECT_THAT(Edges(), ElementsAre(Row{"x", "t"}, Row{"y", "t"}, Row{"z", "t"}));
  // Rows are named by their place.
  EXPECT_THAT(run.out, HasSubstr("left out: 1 edges row with a NUL byte (PostgreSQL cannot hold one in text): row 1 "
                                 "(target_id)\n"));
}

TEST_F(CopyDbTest, AFailurePartWayLeavesTheDatabaseAsItWas) {
  // The edges table is there already, with a check the last edge fails: decisions are written by
  // then, and the table and index the copy made too.
  ASSERT_TRUE(
      server_->Exec("CREATE TABLE edges (seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, source_id text NOT NULL, "
                    "target_id text NOT NULL CHECK (target_id <> 'boom'))",
                    kDatabase));
  TempDb source("fails.db");
  source.CreateDecisionTables();
  for (int i = 1; i <= 3; ++i)
    source.InsertDecision(fmt::format("dr-{}", i), "s", "active", "null", "null", "2024-05-01");
  source.InsertEdge("dr-2", "dr-1");
  source.InsertEdge("dr-3", "boom");

  const ToolRun run = RunCopyDb({source.Path(), Uri()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("pellith-copy-db: cannot copy " + source.Path() + " into " + Uri() + ": "));
  EXPECT_THAT(run.err, HasSubstr("violates check constraint"));
  EXPECT_THAT(run.err, HasSubstr("; the database is left as it was\n"));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Query("SELECT to_regclass('decisions') IS NULL, to_regclass('edges_target_seq') IS NULL, "
                  "(SELECT count(*) FROM edges)"),
            "t|t|0");

  // Over rows copied before, with --replace: they stay as they were.
  TempDb good("good.db");
  good.CreateDecisionTables();
  good.InsertDecision("dr-old", "s", "active", "null", "null", "2024-05-01");
  good.InsertEdge("dr-x", "dr-old");
  ASSERT_EQ(RunCopyDb({good.Path(), Uri()}).exitCode, 0);
  const ToolRun replacing = RunCopyDb({"--replace", source.Path(), Uri()});
  EXPECT_EQ(replacing.exitCode, 1);
  EXPECT_THAT(replacing.err, HasSubstr("violates check constraint"));
  EXPECT_THAT(Decisions(), ElementsAre(Row{"dr-old", "s", "active", "null", "null", "2024-05-01T00:00:00Z"}));
  EXPECT_THAT(Edges(), ElementsAre(Row{"dr-x", "dr-old"}));
}

TEST_F(CopyDbTest, RefusesADatabaseThatHoldsRowsUnlessToldToReplaceThem) {
  TempDb first("first.db");
  first.CreateDecisionTables();
  first.InsertDecision("dr-1", "one", "active", "null", "null", "2024-05-01");
  first.InsertEdge("dr-2", "dr-1");
  ASSERT_EQ(RunCopyDb({first.Path(), Uri()}).exitCode, 0);

  TempDb second("second.db");
  second.CreateDecisionTables();
  second.InsertDecision("dr-2", "two", "active", "null", "null", "2024-05-02");
  second.InsertEdge("dr-1", "dr-2");
  second.InsertEdge("dr-3", "dr-2");
  const ToolRun refused = RunCopyDb({second.Path(), Uri()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("already holds rows in decisions and edges; --replace replaces them"));
  EXPECT_THAT(Decisions(), ElementsAre(Row{"dr-1", "one", "active", "null", "null", "2024-05-01T00:00:00Z"}));

  // Rows in one table are enough to refuse.
  ASSERT_TRUE(server_->Exec("DELETE FROM decisions", kDatabase));
  EXPECT_THAT(RunCopyDb({second.Path(), Uri()}).err, HasSubstr("already holds rows in edges;"));

  const ToolRun replaced = RunCopyDb({second.Path(), "--replace", Uri()});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_THAT(replaced.out, HasSubstr("\ndecisions: 1 rows copied, 0 left out\nedges: 2 rows copied, 0 left out\n"));
  EXPECT_THAT(Decisions(), ElementsAre(Row{"dr-2", "two", "active", "null", "null", "2024-05-02T00:00:00Z"}));
  EXPECT_THAT(Edges(), ElementsAre(Row{"dr-1", "dr-2"}, Row{"dr-3", "dr-2"}));
}

TEST_F(CopyDbTest, ReportsProgressOnLargeCopies) {
  TempDb source("large.db");
  const ToolRun generated =
      RunTool(PELLITH_GEN_DB_BIN, {"--out", source.Path(), "--shape", "chain", "--decisions", "200001", "--no-index"});
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  const ToolRun run = RunCopyDb({source.Path(), Uri()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err,
            "pellith-copy-db: decisions: 100000 of 200001 rows read\n"
            "pellith-copy-db: decisions: 200000 of 200001 rows read\n"
            "pellith-copy-db: edges: 100000 of 200000 rows read\n"
            "pellith-copy-db: edges: 200000 of 200000 rows read\n");
  EXPECT_THAT(run.out, HasSubstr("\ndecisions: 200001 rows copied, 0 left out\nedges: 200000 rows copied, 0 left out\n"
                                 "bytes that are not UTF-8, written as U+FFFD: 0 (decisions 0, edges 0)\n"));
  EXPECT_EQ(Query("SELECT count(*), count(DISTINCT target_id), min(source_id), max(target_id) FROM edges"),
            "200000|200000|dr-000002|dr-200000");
}

TEST_F(CopyDbTest, MasksThePasswordWhereverItPrintsTheUri) {
  // The test server trusts every local connection, so the password is never asked for.
  const std::string uri = fmt::format("postgresql://postgres:s3cret@127.0.0.1:{}/{}", server_->Port(), kDatabase);
  const std::string masked = fmt::format("postgresql://postgres:***@127.0.0.1:{}/{}", server_->Port(), kDatabase);
  TempDb source;
  source.CreateDecisionTables();
  source.InsertDecision("dr-1", "one", "active", "null", "null", "2024-05-01");
  const ToolRun copied = RunCopyDb({source.Path(), uri});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  EXPECT_THAT(copied.out, HasSubstr(" into " + masked + " in "));
  const ToolRun refused = RunCopyDb({source.Path(), uri});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr(" into " + masked + ": "));
  const ToolRun badUri = RunCopyDb({source.Path(), uri + "?nosuchparameter=1"});
  EXPECT_EQ(badUri.exitCode, 2);
  for (const ToolRun* run : {&copied, &refused, &badUri}) {
    EXPECT_THAT(run->out + run->err, Not(HasSubstr("s3cret")));
  }
}

TEST_F(CopyDbTest, FailsClearlyWithoutASourceOrAServer) {
  const ToolRun missing = RunCopyDb({"/nonexistent/x.db", Uri()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open /nonexistent/x.db: unable to open database file"));

  TempDb notDecisions;
  notDecisions.Exec("CREATE TABLE other (x)");
  const ToolRun noTables = RunCopyDb({notDecisions.Path(), Uri()});
  EXPECT_EQ(noTables.exitCode, 1);
  EXPECT_THAT(noTables.err, HasSubstr("no such table: decisions"));

  TempDb source;
  source.CreateDecisionTables();
  const std::string nowhere = fmt::format("postgresql://postgres@127.0.0.1:{}/{}", FreeLoopbackPort(), kDatabase);
  const ToolRun unreachable = RunCopyDb({source.Path(), nowhere});
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_THAT(unreachable.err, HasSubstr("cannot connect: "));
  EXPECT_EQ(std::count(unreachable.err.begin(), unreachable.err.end(), '\n'), 1) << unreachable.err;
}

TEST(CopyDbArgsTest, RejectsBadArgumentsWithTheUsage) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"a.db"},
      {"a.db", "postgresql://h/d", "extra"},
      {"a.db", "b.db"},
      {"", "postgresql://h/d"},
      {"a.db", "postgresql://h/d?nosuchparameter=1"},
      {"--bogus", "a.db", "postgresql://h/d"},
      {"--replace=yes", "a.db", "postgresql://h/d"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun run = RunCopyDb(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("usage: pellith-copy-db"));
  }
  const ToolRun help = RunCopyDb({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: pellith-copy-db [--replace] SQLITE_PATH POSTGRES_URI"));
}

}  // namespace
}  // namespace pellith::test
