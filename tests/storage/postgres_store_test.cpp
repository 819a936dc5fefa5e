// The PostgreSQL store against real servers: what it reads, what it refuses (the same as the SQLite
// store), its read transaction, its round trips, and what it does when a server goes away.
#include "storage/postgres.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bundle.h"
#include "core/walk.h"
#include "log/log.h"
#include "storage/sqlite.h"
#include "support/postgres_db.h"
#include "support/postgres_server.h"
#include "support/sqlite_fixture.h"
#include "support/stderr_capture.h"

namespace pellith {
namespace {

using test::PostgresDb;
using test::PostgresServer;
using test::StderrCapture;
using test::TempDb;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::unique_ptr<PostgresStore> OpenStore(const std::string& uri) {
  auto store = NewPostgresStore(uri);
  EXPECT_TRUE(store) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

// What a call gave, as one text: the error's message, "none", or the summary's fields.
std::string Outcome(const Result<std::optional<DecisionRecordSummary>>& r) {
  if (!r) return "error: " + r.error().message;
  if (!r->has_value()) return "none";
  const DecisionRecordSummary& s = **r;
  std::string out = fmt::format("{}|{}|{}|{}|tags:", s.ID, s.Statement, s.LifecycleState, s.Timestamp);
  if (s.Tags) {
    for (const auto& t : *s.Tags) out += t + ",";
  } else {
    out += "absent";
  }
  out += "|roles:";
  if (s.RoleExposure) {
    for (const auto& [k, v] : *s.RoleExposure) out += fmt::format("{}={},", k, v);
  } else {
    out += "absent";
  }
  return out;
}

std::string Outcome(const Result<bool>& found) {
  if (!found) return "error: " + found.error().message;
  return *found ? "found" : "none";
}

std::string Outcome(const Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& id : *r) out += id + ",";
  return out;
}

// One server for the suite; each test has a database of its own on it.
class PostgresStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PostgresServer::Start();
    ASSERT_TRUE(started) << started.error().message;
    Shared() = std::make_unique<PostgresServer>(std::move(*started));
  }
  static void TearDownTestSuite() { Shared().reset(); }

  static std::unique_ptr<PostgresServer>& Shared() {
    static std::unique_ptr<PostgresServer> server;
    return server;
  }

  void SetUp() override {
    ASSERT_TRUE(Shared());
    server_ = Shared().get();
    auto db = PostgresDb::Create(*server_);
    ASSERT_TRUE(db) << db.error().message;
    db_.emplace(std::move(*db));
  }

  PostgresServer* server_ = nullptr;
  std::optional<PostgresDb> db_;
};

TEST_F(PostgresStoreTest, ReadsADecisionAsStored) {
  db_->CreateDecisionTables();
  db_->InsertDecision("dr-1", "Use <PostgreSQL> & keep it", "active", R"({"architect":true,"auditor":false})",
                      R"(["constraint","critical"])", "2024-05-01 10:00:00");
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  auto summary = store->GetDecisionMetadata("dr-1");
  // No conversion of its own: the timestamp comes back as it is held.
  EXPECT_EQ(Outcome(summary),
            "dr-1|Use <PostgreSQL> & keep it|active|2024-05-01 10:00:00|tags:constraint,critical,|roles:architect=true,"
            "auditor=false,");
}

TEST_F(PostgresStoreTest, LooksUpIdsExactly) {
  db_->CreateDecisionTables();
  // Ids that an array literal must quote: quotes, backslashes, commas, braces, blanks, NULL.
  const std::vector<std::string> ids = {"", "Case", "a\"b", "c\\d", "e,f", "{g}", " h ", "NULL", "ü"};
  for (const auto& id : ids) db_->InsertDecision(id, "statement of " + id, "active", "null", "null", "t");
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto found = store->GetDecisionMetadata(id);
    ASSERT_TRUE(found && found->has_value()) << Outcome(found);
    EXPECT_EQ((*found)->Statement, "statement of " + id);
  }
  for (const std::string_view missing :
       {std::string_view("case"), std::string_view("Case "), std::string_view("x"), std::string_view("Ca\0se", 5)}) {
    auto none = store->GetDecisionMetadata(missing);
    EXPECT_EQ(Outcome(none), "none");
  }
  // Several at once, in the order asked, missing and NUL-bearing ones among them.
  class Collect final : public LevelSink {
   public:
    bool BeginDecision(std::size_t i) override {
      seen.push_back(fmt::format("{}:", i));
      return true;
    }
    void DecisionRead(std::size_t, const Result<bool>& found) override {
      seen.back() += found ? (*found ? "found" : "missing") : "error";
    }
    void AncestorsRead(std::size_t, const Status&) override {}
    void Row(const DecisionRowText& row) override { seen.back() += std::string(row.ID) + "/"; }
    void Summary(DecisionRecordSummary&&) override {}
    void Ancestor(std::string_view) override {}
    std::vector<std::string> seen;
  } collect;
  const std::string withNul("x\0y", 3);
  const std::vector<std::string_view> level = {"e,f", "missing", "", withNul, "a\"b"};
  store->ReadLevelForWalk(level, false, collect);
  EXPECT_THAT(collect.seen, ElementsAre("0:e,f/found", "1:missing", "2:/found", "3:missing", "4:a\"b/found"));
}

TEST_F(PostgresStoreTest, AncestorsInSeqOrderWithDuplicates) {
  db_->CreateDecisionTables();
  for (const auto& [source, target] : std::vector<std::pair<const char*, const char*>>{
           {"c", "s"}, {"a", "s"}, {"x", "other"}, {"b", "s"}, {"a", "s"}, {"s", "a"}}) {
    db_->InsertEdge(source, target);
  }
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  EXPECT_EQ(Outcome(store->GetAncestors("s")), "c,a,b,a,");
  EXPECT_EQ(Outcome(store->GetAncestors("no-edges")), "");
  EXPECT_EQ(Outcome(store->GetAncestors("other")), "x,");
}

// Rows another tool could write into a laxer schema are refused with the SQLite store's own errors.
TEST_F(PostgresStoreTest, RowsAreRefusedAsTheSqliteStoreRefusesThem) {
  struct Row {
    std::optional<std::string> statement = "s", state = "active", roles = "null", tags = "null", time = "t";
  };
  const std::vector<Row> rows = {
      {},
      {.statement = std::nullopt},
      {.state = std::nullopt},
      {.roles = std::nullopt},
      {.tags = std::nullopt},
      {.time = std::nullopt},
      {.roles = ""},
      {.roles = "[]"},
      {.roles = R"({"a":1})"},
      {.roles = R"({"a":true} x)"},
      {.roles = R"({"b":true,"a":false,"b":false})"},
      {.tags = ""},
      {.tags = "{}"},
      {.tags = "[1]"},
      {.tags = R"(["a",null])"},
      {.tags = R"(["\u00e9","a"] )"},
      {.roles = "{", .tags = "["},
  };
  TempDb sqlite;
  sqlite.Exec(
      "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
      "timestamp TEXT); CREATE TABLE edges (source_id TEXT, target_id TEXT);");
  db_->CreateDecisionTables(/*nullable=*/true);
  auto literal = [](const std::optional<std::string>& v, bool postgres) {
    if (!v) return std::string("NULL");
    return postgres ? PostgresDb::Quote(*v) : TempDb::Quote(*v);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    for (const bool postgres : {false, true}) {
      const std::string sql = fmt::format(
          "INSERT INTO decisions VALUES ('d{}', {}, {}, {}, {}, {})", i, literal(r.statement, postgres),
          literal(r.state, postgres), literal(r.roles, postgres), literal(r.tags, postgres), literal(r.time, postgres));
      if (postgres) {
        db_->Exec(sql);
      } else {
        sqlite.Exec(sql);
      }
    }
  }
  sqlite.Exec("INSERT INTO edges VALUES (NULL, 'd0'), ('d1', 'd0')");
  db_->Exec("INSERT INTO edges (source_id, target_id) VALUES (NULL, 'd0'), ('d1', 'd0')");

  auto lite = NewSQLiteStore(sqlite.Path());
  ASSERT_TRUE(lite) << lite.error().message;
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  class Nothing final : public DecisionRowSink {
    void Row(const DecisionRowText&) override {}
    void Summary(DecisionRecordSummary&&) override {}
  } nothing;
  auto walkOutcome = [&](Storage& s, const std::string& id) { return Outcome(s.ReadDecisionForWalk(id, nothing)); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = fmt::format("d{}", i);
    SCOPED_TRACE(id);
    EXPECT_EQ(Outcome(store->GetDecisionMetadata(id)), Outcome((*lite)->GetDecisionMetadata(id)));
    EXPECT_EQ(walkOutcome(*store, id), walkOutcome(**lite, id));
  }
  EXPECT_EQ(Outcome(store->GetAncestors("d0")), Outcome((*lite)->GetAncestors("d0")));
  EXPECT_THAT(Outcome(store->GetAncestors("d0")), HasSubstr("converting NULL to string is unsupported"));
}

// Walks over random graphs, unreadable rows and ancestor lists included, give the same timelines
// and counts from both stores; the level queries read what the point queries read.
TEST_F(PostgresStoreTest, RandomWalksMatchTheSqliteStore) {
  std::mt19937 rng(7);
  constexpr int kDecisions = 60;
  TempDb sqlite;
  sqlite.Exec(
      "CREATE TABLE decisions (id TEXT, statement TEXT, lifecycle_state TEXT, role_exposure TEXT, tags TEXT, "
      "timestamp TEXT); CREATE TABLE edges (source_id TEXT, target_id TEXT);");
  db_->CreateDecisionTables(/*nullable=*/true);
  std::string inserts;
  std::string edges;
  for (int i = 0; i < kDecisions; ++i) {
    if (rng() % 10 == 0) continue;  // missing from decisions, present in edges
    const char* tags = rng() % 12 == 0 ? "'[1]'" : (rng() % 3 == 0 ? "'[\"constraint\",\"high-risk\"]'" : "'null'");
    const char* statement = rng() % 15 == 0 ? "NULL" : "'a statement'";
    inserts += fmt::format("INSERT INTO decisions VALUES ('n{}', {}, '{}', '{{\"r{}\":true}}', {}, 't{}');\n", i,
                           statement, rng() % 2 == 0 ? "active" : "pending", i % 4, tags, i);
    const int ancestors = static_cast<int>(rng() % 4);
    for (int a = 0; a < ancestors; ++a) {
      const std::string source = rng() % 20 == 0 ? "NULL" : fmt::format("'n{}'", rng() % kDecisions);
      edges += fmt::format("INSERT INTO edges (source_id, target_id) VALUES ({}, 'n{}');\n", source, i);
    }
  }
  sqlite.Exec(inserts + edges);
  db_->Exec(inserts + edges);
  auto lite = NewSQLiteStore(sqlite.Path());
  ASSERT_TRUE(lite) << lite.error().message;
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);

  auto walk = [](Storage& s, const std::string& start, std::int64_t hops, std::int64_t topK, WalkStats& stats) {
    auto scope = s.BeginRead();
    EXPECT_TRUE(scope) << scope.error().message;
    (void)s.HasDecision(start);
    auto timeline = WalkBack(s, start, "", "", hops, topK, &stats);
    std::string out;
    if (timeline && *timeline) {
      for (const auto& d : **timeline) out += fmt::format("{}@{} ", d.ID, d.Score);
    }
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    const std::string start = fmt::format("n{}", rng() % kDecisions);
    const std::int64_t hops = static_cast<std::int64_t>(rng() % 6) - 1;
    const std::int64_t topK = static_cast<std::int64_t>(rng() % 12);
    SCOPED_TRACE(fmt::format("{} hops {} top {}", start, hops, topK));
    WalkStats fromPostgres;
    WalkStats fromSqlite;
    EXPECT_EQ(walk(*store, start, hops, topK, fromPostgres), walk(**lite, start, hops, topK, fromSqlite));
    EXPECT_EQ(fromPostgres.reached, fromSqlite.reached);
    EXPECT_EQ(fromPostgres.skippedRows, fromSqlite.skippedRows);
    // The last level's ancestors are not read from PostgreSQL, so their failures are not met there.
    EXPECT_LE(fromPostgres.skippedAncestors, fromSqlite.skippedAncestors);
  }
}

TEST_F(PostgresStoreTest, MissingTablesAreErrorsUntilTheyAppear) {
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("x")), "error: relation \"decisions\" does not exist");
  EXPECT_EQ(Outcome(store->GetAncestors("x")), "error: relation \"edges\" does not exist");
  EXPECT_FALSE(store->Ping());
  auto checked = store->CheckTables();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "missing table decisions");
  EXPECT_EQ(checked.error().kind, ErrorKind::kNotFound);
  db_->CreateDecisionTables();
  db_->InsertDecision("x", "s", "active", "null", "null", "t");
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("x")), "x|s|active|t|tags:absent|roles:absent");
  EXPECT_TRUE(store->Ping());
  EXPECT_TRUE(store->CheckTables());
}

// Without edges the start decision is still read and its ancestors fail, as with the SQLite store.
TEST_F(PostgresStoreTest, WalksWithoutTheEdgesTableKeepTheStartAlone) {
  db_->Exec(
      "CREATE TABLE decisions (id text PRIMARY KEY, statement text, lifecycle_state text, role_exposure text, "
      "tags text, \"timestamp\" text)");
  db_->InsertDecision("s", "s", "active", "null", "null", "t");
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  const Status tables = store->CheckTables();
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().message, "missing table edges");
  auto scope = store->BeginRead();
  ASSERT_TRUE(scope);
  ASSERT_EQ(Outcome(store->HasDecision("s")), "found");
  WalkStats stats;
  auto timeline = WalkBack(*store, "s", "", "", 3, 10, &stats);
  ASSERT_TRUE(timeline && *timeline);
  EXPECT_EQ((*timeline)->size(), 1u);
  EXPECT_EQ(stats.skippedAncestors, 1u);
}

TEST_F(PostgresStoreTest, AReadScopeSeesOneSnapshot) {
  db_->CreateDecisionTables();
  db_->InsertDecision("a", "s", "active", "null", "null", "t");
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  {
    auto scope = store->BeginRead();
    ASSERT_TRUE(scope && *scope);
    EXPECT_FALSE(*store->BeginRead());  // no scope inside a scope
    ASSERT_EQ(Outcome(store->HasDecision("a")), "found");
    db_->InsertDecision("b", "s", "active", "null", "null", "t");
    EXPECT_EQ(Outcome(store->GetDecisionMetadata("b")), "none");
  }
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("b")), "b|s|active|t|tags:absent|roles:absent");
}

// A bundle of a chain walked three hops deep: four levels and the transaction's end, as the client
// counts them; the server runs one BEGIN, one query per level and one COMMIT for it.
TEST_F(PostgresStoreTest, ABundleTakesOneRoundTripPerLevelAndOneMore) {
  db_->CreateDecisionTables();
  for (const char* id : {"S", "P", "G", "X", "Y"}) db_->InsertDecision(id, "s", "active", "null", "null", "t");
  db_->InsertEdge("P", "S");
  db_->InsertEdge("G", "P");
  db_->InsertEdge("X", "G");
  db_->InsertEdge("Y", "X");
  db_->Exec(fmt::format("ALTER DATABASE {} SET log_statement = 'all'", db_->Name()));
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  OperationIds ids;
  const BundleSources sources{*store, nullptr, ids};
  DecisionBundleRequest request;
  request.StartID = "S";
  request.MaxHops = 3;
  request.TopK = 10;
  ASSERT_TRUE(GenerateBundle(sources, request));  // the connection's settings and preparations
  const std::string logBefore = server_->LogText();
  const std::uint64_t before = store->RoundTrips();
  auto bundle = GenerateBundle(sources, request);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_THAT(*bundle, HasSubstr("found 4 related decisions through 3-hop traversal"));
  EXPECT_EQ(store->RoundTrips() - before, 5u);

  // Statements logged for the second bundle alone.
  std::string log = server_->LogText().substr(logBefore.size());
  auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), 1);
  EXPECT_EQ(count("execute pellith_level_ancestors"), 3) << log;
  EXPECT_EQ(count("execute pellith_level:"), 1) << log;  // the last level, without its ancestors
  EXPECT_EQ(count("COMMIT"), 1) << log;
  EXPECT_EQ(count("LOG:  (statement|execute)"), 6) << log;  // nothing else went to the server
}

// A standby's cancellation for a conflict with recovery, here raised by a view over the table for
// every key of a range the session does not yet hold an advisory lock on (a session's locks outlive
// its transactions, which a read-only one could not write): the query is sent once more in a fresh
// transaction, and only once.
TEST_F(PostgresStoreTest, AConflictWithRecoveryIsRetriedOnceInAFreshTransaction) {
  db_->Exec(R"(
    CREATE TABLE decisions_data (id text PRIMARY KEY, statement text, lifecycle_state text, role_exposure text,
                                 tags text, "timestamp" text);
    CREATE TABLE edges (seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, source_id text, target_id text);
    CREATE TABLE conflicts_wanted (first_key int, n int);
    INSERT INTO conflicts_wanted VALUES (0, 0);
    CREATE FUNCTION conflict() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$
    DECLARE k int;
    BEGIN
      FOR k IN SELECT generate_series(first_key, first_key + n - 1) FROM conflicts_wanted LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND objid = k
                       AND pid = pg_backend_pid()) THEN
          PERFORM pg_advisory_lock(k);
          RAISE EXCEPTION 'canceling statement due to conflict with recovery' USING ERRCODE = '40001';
        END IF;
      END LOOP;
      RETURN true;
    END $$;
    CREATE VIEW decisions AS SELECT * FROM decisions_data WHERE conflict();
    INSERT INTO decisions_data VALUES ('s', 's', 'active', 'null', 'null', 't');
  )");
  auto store = OpenStore(db_->Uri());
  ASSERT_TRUE(store);
  auto inScope = [&] {
    auto scope = store->BeginRead();
    EXPECT_TRUE(scope);
    return Outcome(store->HasDecision("s"));
  };
  EXPECT_EQ(inScope(), "found");
  db_->Exec("UPDATE conflicts_wanted SET first_key = 100, n = 1");
  EXPECT_EQ(inScope(), "found");
  db_->Exec("UPDATE conflicts_wanted SET first_key = 200, n = 2");
  EXPECT_EQ(inScope(), "error: canceling statement due to conflict with recovery");
}

TEST_F(PostgresStoreTest, AUriLibpqCannotReadIsAnErrorWithItsPasswordMasked) {
  auto store = NewPostgresStore("postgresql://svc:s3cret@127.0.0.1/db?nosuchparam=1");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(store.error().message,
            "invalid connection URI postgresql://svc:***@127.0.0.1/db?nosuchparam=1: invalid URI query parameter: "
            "\"nosuchparam\"");
  EXPECT_THAT(store.error().message, ::testing::Not(HasSubstr("s3cret")));
}

// Each test here has servers of its own, which it stops or freezes.
class PostgresStoreFaultTest : public ::testing::Test {
 protected:
  static std::unique_ptr<PostgresServer> StartServer(const std::string& name = "") {
    auto started = PostgresServer::Start();
    EXPECT_TRUE(started) << name << started.error().message;
    return started ? std::make_unique<PostgresServer>(std::move(*started)) : nullptr;
  }
  static std::optional<PostgresDb> OneDecision(const PostgresServer& server, std::string_view name = {}) {
    auto db = name.empty() ? PostgresDb::Create(server) : PostgresDb::Create(server, name);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) return std::nullopt;
    db->CreateDecisionTables();
    db->InsertDecision("s", "s", "active", "null", "null", "t");
    return std::move(*db);
  }
};

// The store says once that it lost the server and once that it is back; calls fail meanwhile and
// succeed again with the first call after the server returns.
TEST_F(PostgresStoreFaultTest, ALostServerIsSaidOnceAndFoundAgain) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto db = OneDecision(*server);
  ASSERT_TRUE(db);
  auto store = OpenStore(db->Uri());
  ASSERT_TRUE(store);
  ASSERT_EQ(Outcome(store->GetDecisionMetadata("s")), "s|s|active|t|tags:absent|roles:absent");

  StderrCapture capture;
  ASSERT_TRUE(capture.Ok());
  ASSERT_TRUE(server->Stop());
  for (int i = 0; i < 3; ++i) EXPECT_THAT(Outcome(store->GetDecisionMetadata("s")), HasSubstr("Connection refused"));
  EXPECT_FALSE(store->Ping());
  ASSERT_TRUE(server->Restart());
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("s")), "s|s|active|t|tags:absent|roles:absent");
  EXPECT_TRUE(store->Ping());
  log::Flush();
  const auto lines = capture.LogMessages();
  ASSERT_EQ(lines.size(), 2u) << capture.Text();
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("⚠️ Lost the PostgreSQL store: connection to server at \"127.0.0.1\""));
  EXPECT_EQ(lines[1], fmt::format("✅ PostgreSQL store reachable again at 127.0.0.1:{}", server->Port()));
}

// A frozen server answers nothing: a call gives up after the statement's bound (plus the client's
// second) rather than wait, and the store works again once the server does.
TEST_F(PostgresStoreFaultTest, AFrozenServerFailsACallWithinItsBound) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto db = OneDecision(*server);
  ASSERT_TRUE(db);
  auto store = OpenStore(db->Uri());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->GetDecisionMetadata("s"));
  StderrCapture capture;  // the lost and found lines
  ASSERT_TRUE(server->Signal(SIGSTOP));
  const auto started = std::chrono::steady_clock::now();
  auto frozen = store->GetDecisionMetadata("s");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(frozen);
  EXPECT_LT(took, 30s);  // it returns: the bound is 6 s, kept loose for a loaded machine
  ASSERT_TRUE(server->Signal(SIGCONT));
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("s")), "s|s|active|t|tags:absent|roles:absent");
}

// With two hosts in the URI, a stopped first host leaves the calls to the second without a failure.
TEST_F(PostgresStoreFaultTest, ATwoHostUriGoesOnFromTheOtherHost) {
  auto first = StartServer("first");
  auto second = StartServer("second");
  ASSERT_TRUE(first && second);
  auto one = OneDecision(*first, "pellith_pair");
  auto two = OneDecision(*second, "pellith_pair");
  ASSERT_TRUE(one && two);
  two->Exec("UPDATE decisions SET statement = 'from the second'");
  ASSERT_EQ(one->Name(), two->Name());
  auto store = OpenStore(
      fmt::format("postgresql://postgres@127.0.0.1:{},127.0.0.1:{}/{}", first->Port(), second->Port(), one->Name()));
  ASSERT_TRUE(store);
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("s")), "s|s|active|t|tags:absent|roles:absent");
  StderrCapture capture;
  ASSERT_TRUE(first->Stop());
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("s")), "s|from the second|active|t|tags:absent|roles:absent");
}

// A hot standby serves the reads, and shows a write of the primary once it has replayed it.
TEST_F(PostgresStoreFaultTest, AStandbyServesAndShowsThePrimarysWritesOnceReplayed) {
  auto primary = StartServer("primary");
  ASSERT_TRUE(primary);
  auto db = OneDecision(*primary);
  ASSERT_TRUE(db);
  auto standby = primary->StartStandby({.extraConfig = "hot_standby_feedback = on"});
  ASSERT_TRUE(standby) << standby.error().message;
  ASSERT_TRUE(primary->WaitForReplay(*standby));
  auto store = OpenStore(standby->Uri(db->Name()) + "?target_session_attrs=standby");
  ASSERT_TRUE(store);
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("s")), "s|s|active|t|tags:absent|roles:absent");
  db->InsertDecision("new", "written on the primary", "active", "null", "null", "t");
  ASSERT_TRUE(primary->WaitForReplay(*standby));
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("new")), "new|written on the primary|active|t|tags:absent|roles:absent");
}

TEST_F(PostgresStoreFaultTest, AServerUnreachableAtTheStartIsNoErrorOfTheStart) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto db = OneDecision(*server);
  ASSERT_TRUE(db);
  ASSERT_TRUE(server->Stop());
  StderrCapture capture;
  ASSERT_TRUE(capture.Ok());
  auto store = OpenStore(db->Uri());
  ASSERT_TRUE(store);
  EXPECT_THAT(Outcome(store->GetDecisionMetadata("s")), HasSubstr("Connection refused"));
  ASSERT_TRUE(server->Restart());
  EXPECT_EQ(Outcome(store->GetDecisionMetadata("s")), "s|s|active|t|tags:absent|roles:absent");
  log::Flush();
  const auto lines = capture.LogMessages();
  ASSERT_EQ(lines.size(), 2u) << capture.Text();
  EXPECT_THAT(lines[0], ::testing::StartsWith("⚠️ PostgreSQL store unreachable at start-up: connection to server"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("✅ PostgreSQL store reachable again at 127.0.0.1:"));
}

}  // namespace
}  // namespace pellith
