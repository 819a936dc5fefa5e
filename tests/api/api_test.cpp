/*
 * Calls the bundle handler and the two tracking handlers directly with hand-built requests, so no
 * socket or router takes part. The base fixture fills an in-memory store that the server reads;
 * derived fixtures add an id whose lookup fails, or a tracker. Tests change the store after the
 * server is built and count on the next call seeing it. Most replies are compared as whole texts,
 * which pins key order, number digits, escaping and the closing newline.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "api/bundle_post.h"
#include "support/memory_store.h"
#include "tamberlo/tamberlo.h"

namespace pellith {
namespace {

using test::BundlePost;
using test::MakeDecision;
using test::MemoryStore;

// Only a UTC time in whole seconds matches, so "2024-05-01T10:00:00Z" becomes "T" while a fraction
// or an offset stays and fails the comparison. The format is thereby checked even though the value
// is not.
std::string Normalised(std::string body) {
  static const std::regex kGeneratedAt(R"("generated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  return std::regex_replace(body, kGeneratedAt, R"("generated_at":"T")");
}

// The match is exact, including letter case, and the first hit wins. The marker for a missing
// header keeps it apart from one that is present but empty.
std::string Header(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "<absent>";
}

// S <- P <- G: S derives from P, P from G. P is pending and tagged as a constraint; G is critical
// and high-risk, which asks for escalation.
class BundleHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = MakeDecision("S", "active", std::vector<std::string>{"architecture"});
    s.Statement = "Use <b>SQLite</b> & WAL";
    s.Timestamp = "2024-05-01T10:00:00Z";
    // P and G leave this unset, and their expected entries have no role_exposure key. The map
    // sorts its keys, so alpha is written before zeta.
    s.RoleExposure = std::map<std::string, bool>{{"zeta", true}, {"alpha", false}};
    auto p = MakeDecision("P", "pending", std::vector<std::string>{"constraint"});
    p.Statement = "Keep the service read-only";
    p.Timestamp = "2024-04-01T09:00:00Z";
    auto g = MakeDecision("G", "completed", std::vector<std::string>{"high-risk", "critical"});
    g.Statement = "Single binary";
    g.Timestamp = "2024-03-01T08:00:00Z";
    store_.AddDecision(s);
    store_.AddDecision(p);
    store_.AddDecision(g);
    // The ancestor is the first argument: from S, P is one hop away and G two.
    store_.AddEdge("P", "S");
    store_.AddEdge("G", "P");
  }

  // Declared before the server built on it, so it is constructed first and destroyed after it.
  MemoryStore store_;
  Server server_{store_};
};

// Two hops reach G and top_k 10 exceeds the three decisions, so nothing is cut off. One completed
// decision out of three gives the alignment score 1/3. The score 0.44999999999999996 is the double
// just below 0.45, so even a reordering of the arithmetic behind it can break this test.
TEST_F(BundleHandlerTest, WritesTheWholeBundle) {
  auto reply =
      server_.HandleDecisionBundle(BundlePost(R"({"start_id":"S","max_hops":2,"top_k":10,"role":"architect"})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Header(reply, "Content-Type"), "application/json");
  EXPECT_EQ(
      Normalised(reply.body),
      R"({"bundle_id":"bundle:S","start_id":"S","generated_at":"T","summary":"Decision bundle for S, found 3 related decisions through 2-hop traversal.",)"
      R"("timeline":[)"
      R"({"id":"S","timestamp":"2024-05-01T10:00:00Z","type":"","statement":"Use \u003cb\u003eSQLite\u003c/b\u003e \u0026 WAL","lifecycle_state":"active","score":0.6,"tags":["architecture"],"role_exposure":{"alpha":false,"zeta":true}},)"
      R"({"id":"P","timestamp":"2024-04-01T09:00:00Z","type":"","statement":"Keep the service read-only","lifecycle_state":"pending","score":0.44999999999999996,"tags":["constraint"]},)"
      R"({"id":"G","timestamp":"2024-03-01T08:00:00Z","type":"","statement":"Single binary","lifecycle_state":"completed","score":0.3,"tags":["high-risk","critical"]}],)"
      R"("constraints_summary":["From P: Keep the service read-only"],)"
      R"("key_evidence_refs":["No evidence references found in timeline"],)"
      R"("goal_alignment":{"score":0.3333333333333333,"reasons":["Found 1 completed decisions out of 3 total","Found 1 active decisions indicating ongoing progress"]},)"
      R"("suggested_actions":[{"type":"review","description":"Review 1 pending decisions for approval or closure","assignee":"architect","confidence":0.9}],)"
      R"("escalation":{"required":true,"who":["decision_lead","technical_lead","product_owner"]},"cache_hit":false})"
      "\n");
}

// With top_k 0 the request still succeeds although S exists: the summary counts the decisions
// taken, not those reachable. An empty timeline is written as null, not [], and an escalation that
// is not required has no "who" key.
TEST_F(BundleHandlerTest, NothingTakenWritesNullTimeline) {
  auto reply = server_.HandleDecisionBundle(BundlePost(R"({"start_id":"S","max_hops":2,"top_k":0})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      Normalised(reply.body),
      R"({"bundle_id":"bundle:S","start_id":"S","generated_at":"T","summary":"Decision bundle for S, found 0 related decisions through 2-hop traversal.",)"
      R"("timeline":null,"constraints_summary":["No explicit constraints identified in decision timeline"],)"
      R"("key_evidence_refs":["No evidence references found in timeline"],)"
      R"("goal_alignment":{"score":0,"reasons":["No decisions found for alignment analysis"]},)"
      R"("suggested_actions":[{"type":"investigate","description":"No related decisions found - investigate if this is a new decision domain","assignee":"","confidence":0.8}],)"
      R"("escalation":{"required":false},"cache_hit":false})"
      "\n");
}

TEST_F(BundleHandlerTest, HopLimitZeroAnswersWithTheStartAlone) {
  // An omitted max_hops acts as 0, so P is not reached although it is a direct ancestor of S, and
  // top_k 5 has only S to take.
  auto reply = server_.HandleDecisionBundle(BundlePost(R"({"start_id":"S","top_k":5})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"("timeline":[{"id":"S",)"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("score":0.6,)"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("found 1 related decisions through 0-hop traversal."), std::string::npos);
}

// An empty message means that the exact wording is left open. The name also becomes part of the
// test's name, so it must be unique and made of letters and digits. The stream operator lets gtest
// print a case by that name.
struct ErrorCase {
  const char* name;
  const char* method;
  std::string body;
  int status;
  std::string message;
  friend std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }
};

class BundleErrorTest : public BundleHandlerTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(BundleErrorTest, AnswersPlainText) {
  const auto& c = GetParam();
  // Applied in each case but felt only by the one that starts at "broken"; its text must reappear
  // after the handler's own prefix.
  store_.FailMetadataFor("broken", "no such table: decisions");
  auto request = BundlePost(c.body);
  request.method = c.method;
  auto reply = server_.HandleDecisionBundle(request);
  EXPECT_EQ(reply.status, c.status);
  if (c.message.empty()) {
    EXPECT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.body.back(), '\n');
  } else {
    EXPECT_EQ(reply.body, c.message + "\n");
  }
  EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Header(reply, "X-Content-Type-Options"), "nosniff");
  // Holds for the 405 replies too: they name the allowed method only in their text.
  EXPECT_EQ(Header(reply, "Allow"), "<absent>");
}

// The method is compared with case, so "post" is refused. A JSON null parses like a request with
// no fields and fails on the missing start, not on syntax. A query alone passes that check but
// finds no start node, hence 404 instead of 400.
INSTANTIATE_TEST_SUITE_P(
    Requests, BundleErrorTest,
    ::testing::Values(ErrorCase{"Get", "GET", R"({"start_id":"S"})", 405, "Only POST method is allowed"},
                      ErrorCase{"LowerCasePost", "post", R"({"start_id":"S"})", 405, "Only POST method is allowed"},
                      ErrorCase{"EmptyBody", "POST", "", 400, ""},
                      ErrorCase{"MalformedBody", "POST", R"({"start_id":)", 400, ""},
                      ErrorCase{"StringHops", "POST", R"({"start_id":"S","max_hops":"2"})", 400, ""},
                      ErrorCase{"ArrayBody", "POST", R"(["S"])", 400, ""},
                      ErrorCase{"NoStartNoQuery", "POST", R"({"role":"x"})", 400, "start_id or query is required"},
                      ErrorCase{"NullBody", "POST", "null", 400, "start_id or query is required"},
                      ErrorCase{"MissingStart", "POST", R"({"start_id":"nope","max_hops":2})", 404,
                                "Start node not found"},
                      ErrorCase{"QueryOnly", "POST", R"({"query":"storage"})", 404, "Start node not found"},
                      ErrorCase{"StoreError", "POST", R"({"start_id":"broken"})", 500,
                                "Failed to get start node: no such table: decisions"}),
    [](const auto& info) { return std::string(info.param.name); });

class TrackedBundleTest : public BundleHandlerTest {
 protected:
  void SetUp() override {
    // The graph is still needed here, and overriding SetUp would otherwise drop it. The server
    // gets a plain pointer; the fixture keeps ownership of the tracker.
    BundleHandlerTest::SetUp();
    server_.SetTamberloIntegration(tracker_.get());
  }
  std::unique_ptr<TamberloIntegration> tracker_ =
      NewTamberloIntegration("pellith-cluster", "pellith-decision-agent", 2);
};

// Takes one request each through success, an unknown start and a store error. An operation left
// open by one would show at once, since the tracker is shared by all three. The endpoint then
// writes the empty registry as null.
TEST_F(TrackedBundleTest, EveryOutcomeLeavesTheRegistryEmpty) {
  for (const char* body :
       {R"({"start_id":"S","max_hops":2,"top_k":3})", R"({"start_id":"nope"})", R"({"start_id":"broken"})"}) {
    store_.FailMetadataFor("broken");
    (void)server_.HandleDecisionBundle(BundlePost(body));
    EXPECT_FALSE(tracker_->GetActiveOperations().has_value()) << body;
  }
  auto ops = server_.HandleTamberloOperations(http::Request{});
  EXPECT_EQ(ops.status, 200);
  EXPECT_EQ(ops.body, "null\n");
}

// The reply is the same for each method, so this handler does not filter on it. The tempo of 2 and
// both ids are the arguments given to NewTamberloIntegration.
TEST_F(TrackedBundleTest, IdleMetricsHaveSevenSortedKeys) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    http::Request r;
    r.method = method;
    auto reply = server_.HandleTamberloMetrics(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Header(reply, "Content-Type"), "application/json");
    EXPECT_EQ(reply.body,
              R"({"active_operations":0,"agent_id":"pellith-decision-agent","cluster_id":"pellith-cluster",)"
              R"("connected":false,"operation_phases":{},"operation_types":{},"tempo_bpm":2})"
              "\n");
  }
}

// Runs on the base fixture, which sets no tracker.
TEST_F(BundleHandlerTest, TrackingEndpointsWithoutTrackerAnswer503) {
  for (auto reply :
       {server_.HandleTamberloMetrics(http::Request{}), server_.HandleTamberloOperations(http::Request{})}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "TAMBERLO integration not available\n");
    EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace pellith
