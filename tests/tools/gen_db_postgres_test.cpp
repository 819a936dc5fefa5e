// pellith-gen-db writing into a real PostgreSQL server, against what it writes into a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/postgres_server.h"
#include "support/sqlite_fixture.h"
#include "table_rows.h"
#include "tool_run.h"

namespace pellith::test {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr const char* kDatabase = "gen";

constexpr const char* kDecisionsSql =
    "SELECT id, statement, lifecycle_state, role_exposure, tags, timestamp FROM decisions";

ToolRun RunGenDb(std::vector<std::string> args) { return RunTool(PELLITH_GEN_DB_BIN, std::move(args)); }

class GenDbPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = PostgresServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::make_unique<PostgresServer>(std::move(*server));
    ASSERT_TRUE(server_->CreateDatabase(kDatabase));
  }

  std::string Uri() const { return server_->Uri(kDatabase); }
  std::vector<Row> Decisions() const {
    return PostgresRows(*server_, kDatabase,
                        "SELECT id, statement, lifecycle_state, role_exposure, tags, \"timestamp\" FROM decisions "
                        "ORDER BY id COLLATE \"C\"");
  }
  std::vector<Row> Edges() const {
    return PostgresRows(*server_, kDatabase, "SELECT source_id, target_id FROM edges ORDER BY seq");
  }
  std::string Indexes() const {
    return server_
        ->Exec("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'edges'",
               kDatabase)
        .value_or("?");
  }

  std::unique_ptr<PostgresServer> server_;
};

TEST_F(GenDbPostgresTest, WritesTheRowsItWritesToAFileInTheirOrder) {
  const std::vector<std::string> dag = {"--shape", "dag", "--decisions", "300", "--ancestors", "3", "--seed", "7"};
  TempDb file("dag.db");
  std::vector<std::string> toFile = {"--out", file.Path()};
  toFile.insert(toFile.end(), dag.begin(), dag.end());
  ASSERT_EQ(RunGenDb(toFile).exitCode, 0);
  std::vector<std::string> toPostgres = {"--out", Uri()};
  toPostgres.insert(toPostgres.end(), dag.begin(), dag.end());
  const ToolRun run = RunGenDb(toPostgres);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("wrote " + Uri() +
                                 ": 300 decisions, 894 edges (dag, 3 ancestors each, seed 7, "
                                 "indexed) in "));

  // The values as the SQLite store reads them from the file (the timestamps as RFC 3339 text).
  const auto expected = SqliteRows(file.Path(), std::string(kDecisionsSql) + " ORDER BY id");
  ASSERT_THAT(expected, SizeIs(300));
  EXPECT_EQ(Decisions(), expected);
  EXPECT_EQ((*expected[0][5]).back(), 'Z');
  EXPECT_EQ(Edges(), SqliteRows(file.Path(), "SELECT source_id, target_id FROM edges ORDER BY rowid"));
  EXPECT_EQ(Indexes(), "edges_pkey,edges_target_seq");
  EXPECT_EQ(server_->Exec("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_stat_user_tables "
                          "WHERE last_analyze IS NOT NULL AND last_vacuum IS NOT NULL",
                          kDatabase),
            "decisions,edges");
}

TEST_F(GenDbPostgresTest, EmptiesTheTablesOnlyWithForce) {
  ASSERT_EQ(RunGenDb({"--out", Uri()}).exitCode, 0);
  const auto demo = Decisions();
  ASSERT_THAT(demo, SizeIs(14));
  ASSERT_THAT(Edges(), SizeIs(15));

  const ToolRun refused = RunGenDb({"--out", Uri(), "--shape", "chain", "--decisions", "5"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("pellith-gen-db: cannot write " + Uri() + ": "));
  EXPECT_THAT(refused.err, HasSubstr("--force"));
  EXPECT_EQ(Decisions(), demo);

  const ToolRun forced = RunGenDb({"--out", Uri(), "--shape", "chain", "--decisions", "5", "--force", "--no-index"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_THAT(Decisions(), SizeIs(5));
  EXPECT_EQ(Edges(), (std::vector<Row>{{"dr-000002", "dr-000001"},
                                       {"dr-000003", "dr-000002"},
                                       {"dr-000004", "dr-000003"},
                                       {"dr-000005", "dr-000004"}}));
  EXPECT_EQ(Indexes(), "edges_pkey");

  // The index comes back with --index.
  ASSERT_EQ(RunGenDb({"--out", Uri(), "--shape", "chain", "--decisions", "5", "--force"}).exitCode, 0);
  EXPECT_EQ(Indexes(), "edges_pkey,edges_target_seq");
}

TEST_F(GenDbPostgresTest, MasksThePasswordAndRejectsABadUri) {
  const std::string uri = "postgresql://postgres:s3cret@127.0.0.1:" + std::to_string(server_->Port()) + "/" + kDatabase;
  const ToolRun run = RunGenDb({"--out", uri});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("wrote postgresql://postgres:***@127.0.0.1:"));
  const ToolRun again = RunGenDb({"--out", uri});
  EXPECT_EQ(again.exitCode, 1);
  const ToolRun bad = RunGenDb({"--out", uri + "?nosuchparameter=1"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.err, HasSubstr("usage:"));
  for (const ToolRun* r : {&run, &again, &bad}) EXPECT_THAT(r->out + r->err, ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace pellith::test
