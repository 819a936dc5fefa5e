// Bundles and tracking through the real service binary, on real SQLite files and their copies in a
// real PostgreSQL, and a real bus.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/service_fixture.h"
#include "e2e/store_kind.h"
#include "support/bus_subscriber.h"
#include "support/nats_server.h"
#include "support/postgres_db.h"
#include "support/sqlite_fixture.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;

// Runs the real service on a small decision graph and compares its HTTP answers and bus messages
// with whole expected texts. Tests taking a store kind fill a temporary SQLite file first, then
// give the service either that file or a PostgreSQL database. Values that change from run to run,
// such as times and operation ids, are normalised before comparing, so the rest must match byte
// for byte. Later tests lock the store to catch an operation in flight, and load one service from
// many threads. This constant is the subject the bus subscribers listen on; it must match what the
// service publishes to.
constexpr const char* kSubject = "tamberlo.decision.pellith-cluster.pellith-decision-agent";

// S has ancestors A, B and C (in that order); A has ancestors D and E. Walked two hops deep every
// depth shares one score, so the order among equals comes from the heap alone.
void FillFanOut(const TempDb& db) {
  // The rows vary on purpose: null, empty and filled JSON columns, a different lifecycle state in
  // each row, and four timestamp forms. kFanOutBundle spells out the result, so a change to a row
  // here needs the same change there.
  db.CreateDecisionTables();
  // The statement has <, > and & to exercise JSON escaping, and the role keys are stored as zeta,
  // alpha so that the answer's alpha, zeta shows them sorted.
  db.InsertDecision("S", "Adopt <SQLite> & keep it", "active", R"({"zeta":true,"alpha":false})", R"(["architecture"])",
                    "2024-05-01 10:00:00");
  db.InsertDecision("A", "Stay read-only", "pending", "null", R"(["constraint","policy"])", "2024-04-01 09:00:00");
  // The explicit +02:00 offset must survive into the answer, while the other rows, which have no
  // offset, come back with Z.
  db.InsertDecision("B", "Ship one binary", "implementing", "{}", "[]", "2024-04-02 09:00:00+02:00");
  db.InsertDecision("C", "Log to stderr", "completed", "null", R"(["critical"])", "2024-04-03 09:00:00");
  // A date alone is answered as midnight, 2024-03-01T00:00:00Z; E's time without seconds comes
  // back as 08:30:00Z.
  db.InsertDecision("D", "Use C++", "validated", R"({"dev":true})", "null", "2024-03-01");
  db.InsertDecision("E", "Beats every 30 s", "proposed", "null", R"(["high-risk"])", "2024-03-02 08:30");
  // The first argument is the ancestor of the second. The insertion order A, B, C matters, because
  // the expected order among equal scores depends on it.
  for (const char* a : {"A", "B", "C"}) db.InsertEdge(a, "S");
  db.InsertEdge("D", "A");
  db.InsertEdge("E", "A");
}

const std::string kFanOutBundle =
    R"({"bundle_id":"bundle:S","start_id":"S","generated_at":"T","summary":"Decision bundle for S, found 6 related decisions through 2-hop traversal.","timeline":[)"
    R"({"id":"S","timestamp":"2024-05-01T10:00:00Z","type":"","statement":"Adopt \u003cSQLite\u003e \u0026 keep it","lifecycle_state":"active","score":0.6,"tags":["architecture"],"role_exposure":{"alpha":false,"zeta":true}},)"
    R"({"id":"A","timestamp":"2024-04-01T09:00:00Z","type":"","statement":"Stay read-only","lifecycle_state":"pending","score":0.44999999999999996,"tags":["constraint","policy"]},)"
    R"({"id":"C","timestamp":"2024-04-03T09:00:00Z","type":"","statement":"Log to stderr","lifecycle_state":"completed","score":0.44999999999999996,"tags":["critical"]},)"
    R"({"id":"B","timestamp":"2024-04-02T09:00:00+02:00","type":"","statement":"Ship one binary","lifecycle_state":"implementing","score":0.44999999999999996},)"
    R"({"id":"E","timestamp":"2024-03-02T08:30:00Z","type":"","statement":"Beats every 30 s","lifecycle_state":"proposed","score":0.3,"tags":["high-risk"]},)"
    R"({"id":"D","timestamp":"2024-03-01T00:00:00Z","type":"","statement":"Use C++","lifecycle_state":"validated","score":0.3,"role_exposure":{"dev":true}}],)"
    R"("constraints_summary":["From A: Stay read-only","From A: Stay read-only"],)"
    R"("key_evidence_refs":["No evidence references found in timeline"],)"
    R"("goal_alignment":{"score":0.3333333333333333,"reasons":["Found 2 completed decisions out of 6 total","Found 2 active decisions indicating ongoing progress","Analysis filtered for query: 'why \u003cthis\u003e?'"]},)"
    R"("suggested_actions":[{"type":"review","description":"Review 2 pending decisions for approval or closure","assignee":"architect","confidence":0.9}],)"
    R"("escalation":{"required":true,"who":["decision_lead","technical_lead","product_owner"]},"cache_hit":false})"
    "\n";

// The query shows up only in the last alignment reason, and the role becomes the assignee of the
// suggested action. Two hops reach D and E, and top_k 10 leaves room for all six decisions.
const std::string kFanOutRequest =
    R"({"start_id":"S","query":"why <this>?","role":"architect","max_hops":2,"top_k":10})";

// The fan-out graph in the store of the test's parameter.
class BundleTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on dbPath_
  // being set.
  void SetUp() override {
    FillFanOut(db_);
    auto path = DatabaseFor(GetParam(), db_);
    ASSERT_TRUE(path) << path.error().message;
    dbPath_ = *path;
  }

  // ASSERT macros need a function returning void, hence EXPECT here. The process is moved out to
  // the caller, whose local variable is destroyed before the fixture's db_, so the store outlives
  // the service.
  ServiceProcess StartService(const std::string& natsURL = {}) {
    auto service = ServiceProcess::Start({.dbPath = dbPath_, .natsURL = natsURL});
    EXPECT_TRUE(service) << service.error().message;
    return std::move(*service);
  }

  TempDb db_;
  // What the service and HeldStore open: a file path for SQLite, a connection string for
  // PostgreSQL.
  std::string dbPath_;
};

// Runs each TEST_P of BundleTest once per store, with the store's name as the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Stores, BundleTest, kBothStores, StoreKindParamName);

// Pins field order, number formatting, escaping and the trailing newline in one comparison.
// NormaliseBundle puts T in place of the generation time, the one part that differs between runs.
TEST_P(BundleTest, WholeBodyWithEqualScoresInHeapOrder) {
  auto service = StartService();
  auto reply = service.Request("POST", "/decision/bundle", kFanOutRequest);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  EXPECT_EQ(NormaliseBundle(reply->body), kFanOutBundle);
}

// One request with its expected answer. The stream operator makes GoogleTest print the case's name
// in failure messages instead of its raw bytes.
struct BodyCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string request;
  int status;
  std::string body;  // after NormaliseBundle
  friend std::ostream& operator<<(std::ostream& out, const BodyCase& c) { return out << c.name; }
};

class BundleAnswerTest : public ::testing::TestWithParam<std::tuple<StoreKind, BodyCase>> {};

// Builds its own graph and service for each case. The database is declared before the service and
// so is destroyed after it.
TEST_P(BundleAnswerTest, Answers) {
  TempDb db;
  FillFanOut(db);
  auto path = DatabaseFor(std::get<0>(GetParam()), db);
  ASSERT_TRUE(path) << path.error().message;
  auto service = ServiceProcess::Start({.dbPath = *path});
  ASSERT_TRUE(service) << service.error().message;
  const auto& c = std::get<1>(GetParam());
  auto reply = service->Request("POST", "/decision/bundle", c.request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(NormaliseBundle(reply->body), c.body);
}

// Crosses each store with each of the five cases. A top_k of 0 still answers 200, with a null
// timeline. Without max_hops the walk is zero hops, so only B itself is found. CapitalKeys shows
// that keys match whatever their case: were START_ID ignored, the answer would be the 400 of
// NoStartNoQuery, not a 404. A query without a start passes that check, then finds no start node.
INSTANTIATE_TEST_SUITE_P(
    Requests, BundleAnswerTest,
    ::testing::Combine(
        kBothStores,
        ::testing::Values(
            BodyCase{
                "NothingTaken", R"({"start_id":"S","max_hops":2,"top_k":0})", 200,
                R"({"bundle_id":"bundle:S","start_id":"S","generated_at":"T","summary":"Decision bundle for S, found 0 related decisions through 2-hop traversal.",)"
                R"("timeline":null,"constraints_summary":["No explicit constraints identified in decision timeline"],)"
                R"("key_evidence_refs":["No evidence references found in timeline"],)"
                R"("goal_alignment":{"score":0,"reasons":["No decisions found for alignment analysis"]},)"
                R"("suggested_actions":[{"type":"investigate","description":"No related decisions found - investigate if this is a new decision domain","assignee":"","confidence":0.8}],)"
                R"("escalation":{"required":false},"cache_hit":false})"
                "\n"},
            BodyCase{
                "HopLimitAbsent", R"({"start_id":"B","top_k":5})", 200,
                R"({"bundle_id":"bundle:B","start_id":"B","generated_at":"T","summary":"Decision bundle for B, found 1 related decisions through 0-hop traversal.",)"
                R"("timeline":[{"id":"B","timestamp":"2024-04-02T09:00:00+02:00","type":"","statement":"Ship one binary","lifecycle_state":"implementing","score":0.6}],)"
                R"("constraints_summary":["No explicit constraints identified in decision timeline"],)"
                R"("key_evidence_refs":["No evidence references found in timeline"],)"
                R"("goal_alignment":{"score":0.3,"reasons":["Found 0 completed decisions out of 1 total","Found 1 active decisions indicating ongoing progress"]},)"
                R"("suggested_actions":[{"type":"document","description":"Document lessons learned from completed decision timeline","assignee":"","confidence":0.6}],)"
                R"("escalation":{"required":false},"cache_hit":false})"
                "\n"},
            BodyCase{"CapitalKeys", R"({"START_ID":"nope","Max_Hops":1})", 404, "Start node not found\n"},
            BodyCase{"QueryOnly", R"({"query":"anything"})", 404, "Start node not found\n"},
            BodyCase{"NoStartNoQuery", R"({"role":"architect"})", 400, "start_id or query is required\n"})),
    [](const auto& info) { return StoreKindName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name; });

// Decoding errors carry the decoder's own description; only their form is fixed.
TEST_P(BundleTest, DecodingErrorsArePlainTextLines) {
  auto service = StartService();
  // In turn: no body at all, a truncated object, a string where a number belongs, an array where
  // an object belongs, and a fraction where an integer belongs.
  for (const char* body : {"", "{", R"({"start_id":"S","max_hops":"2"})", "[1]", R"({"top_k":1.5})"}) {
    auto reply = service.Request("POST", "/decision/bundle", body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 400) << body;
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    // At least one character besides the newline. It is an ASSERT because back() below needs a
    // body that isn't empty.
    ASSERT_GE(reply->body.size(), 2u) << body;
    EXPECT_EQ(reply->body.back(), '\n');
    // The first newline is also the last character, so the message is exactly one line.
    EXPECT_EQ(reply->body.find('\n'), reply->body.size() - 1) << reply->body;
  }
}

// Has no shared fixture, since each test needs a store damaged in its own way.
class BundleStoreErrors : public ::testing::TestWithParam<StoreKind> {};

INSTANTIATE_TEST_SUITE_P(Stores, BundleStoreErrors, kBothStores, StoreKindParamName);

// The store's own message follows the 500's text.
TEST_P(BundleStoreErrors, MissingTablesAnswer500) {
  // Declared before the service, as is the optional PostgreSQL database below, so that either
  // store is still there while the service runs.
  TempDb db;
  db.Exec("CREATE TABLE unrelated(x)");
  std::string path = db.Path();
  std::string missing = "no such table: decisions";
  std::optional<PostgresDb> empty;  // a copy would make the tables
  // For PostgreSQL the test uses a newly made database in place of the SQLite file, and expects
  // that server's wording for a missing table.
  if (GetParam() == StoreKind::kPostgres) {
    auto made = PostgresDb::Create(SharedPostgresServer());
    ASSERT_TRUE(made) << made.error().message;
    empty.emplace(std::move(*made));
    path = empty->Uri();
    missing = "relation \"decisions\" does not exist";
  }
  auto service = ServiceProcess::Start({.dbPath = path});
  // The service has to start even though its tables are missing; the failure belongs to the
  // request that needs them.
  ASSERT_TRUE(service) << service.error().message;
  auto reply = service->Request("POST", "/decision/bundle", R"({"start_id":"S"})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 500);
  // Only the store's primary message is expected after the prefix, with no severity, code or
  // position around it.
  EXPECT_EQ(reply->body, "Failed to get start node: " + missing + "\n");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_P(BundleStoreErrors, MalformedStoredJsonInTheStartAnswers500) {
  TempDb db;
  db.CreateDecisionTables();
  // The fifth argument is the tags column, so the row itself is found and it is reading its tags
  // that fails.
  db.InsertDecision("S", "s", "active", "null", "not json", "2024-05-01 10:00:00");
  auto path = DatabaseFor(GetParam(), db);
  ASSERT_TRUE(path) << path.error().message;
  auto service = ServiceProcess::Start({.dbPath = *path});
  ASSERT_TRUE(service) << service.error().message;
  auto reply = service->Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":1,"top_k":1})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 500);
  // Finding the prefix at position 0 means the body starts with it. The rest is the parser's own
  // wording, so it isn't compared.
  EXPECT_EQ(reply->body.rfind("Failed to get start node: ", 0), 0u) << reply->body;
}

// Collects up to `count` statuses in order of arrival. The 10 s limit applies to each message, not
// the whole call; when one doesn't come, the shorter list is returned and the caller's comparison
// shows which phases are missing. Messages must be plain publishes, without a reply subject or
// headers.
std::vector<std::string> StatusesOf(BusSubscriber& bus, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto message = bus.Next(10s);
    if (!message) break;
    EXPECT_FALSE(message->hasReply);
    EXPECT_FALSE(message->hasHeaders);
    out.push_back(NormaliseStatus(message->payload));
  }
  return out;
}

// Builds the text NormaliseStatus leaves, where ID, B and T stand for the operation id, beat and
// time. B has no quotes because the beat is a number, so this is compared as text and never
// parsed. `estimated` and `metadata` go in as raw JSON.
std::string Status(const std::string& phase, const std::string& estimated, const std::string& metadata) {
  return R"({"cluster_id":"pellith-cluster","agent_id":"pellith-decision-agent","operation_id":"ID","operation_type":"bundle_generation","phase":")" +
         phase + R"(","beat":B,"estimated_beats":)" + estimated + R"(,"timestamp":"T","metadata":)" + metadata + "}";
}

class BundleConcurrencyTest : public BundleTest {};

// GoogleTest instantiates by suite name, so this derived suite needs its own line; BundleTest's
// tests are not run again through it.
INSTANTIATE_TEST_SUITE_P(Stores, BundleConcurrencyTest, kBothStores, StoreKindParamName);

TEST_P(BundleConcurrencyTest, PhasesArePublishedOnTheBus) {
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  // Subscribes before the service starts, as core NATS doesn't keep messages for subscribers that
  // come later.
  auto bus = BusSubscriber::Connect(nats->Url(), kSubject);
  ASSERT_TRUE(bus) << bus.error().message;
  auto service = StartService(nats->Url());

  auto reply = service.Request("POST", "/decision/bundle", kFanOutRequest);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(NormaliseBundle(reply->body), kFanOutBundle);
  // The keys come in alphabetical order, not the request's, and the query is escaped as in the
  // bundle.
  const std::string data =
      R"({"max_hops":2,"query":"why \u003cthis\u003e?","role":"architect","start_id":"S","top_k":10})";
  // One status per phase, in order. The estimate depends on the request: 3 here, 4 for the request
  // below, and 2 in the in-flight test, which has the same hops and top_k but no query.
  EXPECT_EQ(StatusesOf(**bus, 5),
            (std::vector<std::string>{Status("started", "3", data), Status("traversing", "3", data),
                                      Status("scoring", "3", data), Status("summarizing", "3", data),
                                      Status("completed", "3", data)}));

  auto missing = service.Request("POST", "/decision/bundle", R"({"start_id":"nope","max_hops":1,"top_k":20})");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  // Fields absent from the request are published as empty strings.
  const std::string missingData = R"({"max_hops":1,"query":"","role":"","start_id":"nope","top_k":20})";
  // The unknown start shows up during the traversal, so failed follows it directly, with no
  // scoring or summarizing.
  EXPECT_EQ(StatusesOf(**bus, 3),
            (std::vector<std::string>{Status("started", "4", missingData), Status("traversing", "4", missingData),
                                      Status("failed", "4", missingData)}));
  // Nothing may follow the final status; a phase published twice would turn up here or shift the
  // lists above.
  EXPECT_FALSE((*bus)->Next(300ms).has_value());
}

TEST_P(BundleTest, UnreachableBusPublishesNothingAndAnswersTheSame) {
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message;
  // This subscriber is on a working bus the service isn't told about, so that silence on it can be
  // checked.
  auto bus = BusSubscriber::Connect(nats->Url(), kSubject);
  ASSERT_TRUE(bus) << bus.error().message;
  auto service = StartService();  // pointed at a port where nothing listens

  auto reply = service.Request("POST", "/decision/bundle", kFanOutRequest);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(NormaliseBundle(reply->body), kFanOutBundle);
  auto missing = service.Request("POST", "/decision/bundle", R"({"start_id":"nope"})");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->body, "Start node not found\n");
  // Covers both requests, since a message from either would already be waiting for this
  // subscriber.
  EXPECT_FALSE((*bus)->Next(300ms).has_value());
  EXPECT_EQ(service.Process().StderrText().find("📡"), std::string::npos);
}

TEST_P(BundleTest, IdleTrackingEndpoints) {
  auto service = StartService();
  auto ops = service.Request("GET", "/tamberlo/operations");
  ASSERT_TRUE(ops) << ops.error().message;
  EXPECT_EQ(ops->status, 200);
  EXPECT_EQ(ops->Header("Content-Type"), "application/json");
  // An empty list is answered as null, not [].
  EXPECT_EQ(ops->body, "null\n");
  // The metrics endpoint answers POST just as it does GET. With no operations the two maps are
  // empty objects, not null.
  for (const char* method : {"GET", "POST"}) {
    auto metrics = service.Request(method, "/tamberlo/metrics");
    ASSERT_TRUE(metrics) << metrics.error().message;
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->body,
              R"({"active_operations":0,"agent_id":"pellith-decision-agent","cluster_id":"pellith-cluster",)"
              R"("connected":false,"operation_phases":{},"operation_types":{},"tempo_bpm":2})"
              "\n");
  }
}

// Another program holding the decisions: the database's exclusive lock of an SQLite file, or an
// ACCESS EXCLUSIVE lock of the table in PostgreSQL, until Release().
class HeldStore {
 public:
  // Opens a connection of its own and holds its transaction open on return. Only the handle of the
  // given kind is set. A constructor can't use ASSERT, so problems are recorded with EXPECT.
  HeldStore(StoreKind kind, const std::string& path) {
    if (kind == StoreKind::kSqlite) {
      EXPECT_EQ(sqlite3_open(path.c_str(), &sqlite_), SQLITE_OK);
      // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first statement.
      // It keeps readers out in rollback-journal mode; in WAL mode they could still read and the
      // bundle wouldn't wait.
      EXPECT_EQ(sqlite3_exec(sqlite_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
      return;
    }
    postgres_ = PQconnectdb(path.c_str());
    // ACCESS EXCLUSIVE conflicts even with a plain SELECT, and it lasts until the transaction
    // ends, hence the explicit BEGIN. PQexec returns the last command's result, or that of the
    // first to fail, so one check covers both statements.
    PGresult* locked = PQexec(postgres_, "BEGIN; LOCK TABLE decisions IN ACCESS EXCLUSIVE MODE");
    EXPECT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(postgres_);
    PQclear(locked);
  }
  ~HeldStore() { Release(); }
  // A copy would close the same handles a second time.
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  // Can be called more than once: each handle is cleared after closing, so the destructor does
  // nothing after an explicit release.
  void Release() {
    if (sqlite_ != nullptr) {
      // Nothing was written, so the commit serves only to give up the lock.
      sqlite3_exec(sqlite_, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(sqlite_);
      sqlite_ = nullptr;
    }
    if (postgres_ != nullptr) {
      // Closing the connection makes the server roll back the open transaction, which frees the
      // table lock.
      PQfinish(postgres_);
      postgres_ = nullptr;
    }
  }

 private:
  sqlite3* sqlite_ = nullptr;
  PGconn* postgres_ = nullptr;
};

// A writer holding the decisions makes the bundle wait inside the store; meanwhile the tracking
// endpoints answer at once and show the operation in flight.
TEST_P(BundleConcurrencyTest, OperationInFlightIsListedWhileTheStoreWaits) {
  auto service = StartService();
  // Taken once the service has been started, so that it is the bundle request that meets the lock.
  HeldStore writer(GetParam(), dbPath_);

  // The async policy forces a thread of its own. The default policy may put the call off until
  // get(), and the loop below would then never see an operation.
  auto pending = std::async(std::launch::async, [&] {
    return service.Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":2,"top_k":10,"role":"ops"})");
  });

  std::string listed;
  // Polls up to 200 times with 10 ms between, about two seconds at the least. If the phase never
  // shows, `listed` stays empty and the pattern below fails.
  for (int i = 0; i < 200 && listed.empty(); ++i) {
    auto ops = service.Request("GET", "/tamberlo/operations");
    ASSERT_TRUE(ops) << ops.error().message;
    // The operation is listed from its start, in phase "started" for a moment before "traversing".
    if (ops->body.find(R"("phase":"traversing")") != std::string::npos)
      listed = ops->body;
    else
      std::this_thread::sleep_for(10ms);
  }
  // Read while the lock is still held; after the release the operation may end at any moment and
  // the count drop to 0.
  auto metrics = service.Request("GET", "/tamberlo/metrics");
  writer.Release();

  // Must match the whole body, so exactly one operation is listed. The re delimiter is needed
  // because the pattern itself contains a parenthesis followed by a quote. The start time may have
  // up to nine fractional digits, and either Z or an offset.
  const std::regex shape(
      R"re(^\[\{"id":"bundle-\d+","operation_type":"bundle_generation","start_beat":\d+,"estimated_beats":2,"phase":"traversing",)re"
      R"re("start_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","data":\{"max_hops":2,"query":"","role":"ops","start_id":"S","top_k":10\}\}\]\n$)re");
  EXPECT_TRUE(std::regex_match(listed, shape)) << listed;
  ASSERT_TRUE(metrics) << metrics.error().message;
  EXPECT_NE(metrics->body.find(R"("active_operations":1,)"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find(R"("operation_phases":{"traversing":1},"operation_types":{"bundle_generation":1})"),
            std::string::npos)
      << metrics->body;

  // Waits for the held request. Its 200 shows that it sat out the lock instead of failing on it.
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  auto after = service.Request("GET", "/tamberlo/operations");
  ASSERT_TRUE(after) << after.error().message;
  // A finished operation leaves the list.
  EXPECT_EQ(after->body, "null\n");
}

// Sends 1000 requests, five in turn on each of 200 connections, to one service. Every fourth by c
// + i asks for metrics: connection 0 does so at i = 0 and 4, connection 3 only at i = 1. That
// makes 250 metrics requests among 750 bundles.
TEST_P(BundleConcurrencyTest, ManyKeepAliveConnectionsAtOnce) {
  auto service = StartService();
  constexpr int kConnections = 200;
  constexpr int kRequestsEach = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  // Sized before the threads start, so each writes only its own element and no lock is needed; the
  // elements are read after the joins.
  std::vector<std::string> failures(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    // `c` is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([&, c] {
      auto client = service.Connect();
      if (!client) {
        failures[c] = client.error().message;
        return;
      }
      for (int i = 0; i < kRequestsEach; ++i) {
        auto reply = (c + i) % 4 == 0 ? client->Request("GET", "/tamberlo/metrics")
                                      : client->Request("POST", "/decision/bundle", kFanOutRequest);
        if (!reply) {
          failures[c] = reply.error().message;
          return;
        }
        // Bundles are compared whole, so a reply mixed up with another request's would show.
        // Metrics are checked only for the fixed tempo, as their counts change with the load.
        const bool ok =
            reply->status == 200 && ((c + i) % 4 == 0 ? reply->body.find("\"tempo_bpm\":2") != std::string::npos
                                                      : NormaliseBundle(reply->body) == kFanOutBundle);
        if (!ok) {
          failures[c] = reply->body;
          return;
        }
        ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failures[c], "") << "connection " << c;
  // Also catches a bad reply with an empty body, which would leave its entry in `failures` looking
  // like a success.
  EXPECT_EQ(good.load(), kConnections * kRequestsEach);
}

}  // namespace
}  // namespace pellith::test
