// A bundle's tracked operation ends however the handler leaves, and the bundle route's figures count
// every answer.
#include <gtest/gtest.h>

#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/bundle_post.h"
#include "http/test_server.h"
#include "support/memory_store.h"
#include "support/stderr_capture.h"
#include "tamberlo/tamberlo.h"

namespace pellith {
namespace {

using test::BundlePost;
using test::MakeDecision;

// A store that throws from the chosen call, as an allocation failure deep in a read would.
class ThrowingStore : public test::MemoryStore {
 public:
  // Each throwing value names a step of the handler: reading the start, reading ancestors during
  // the walk, and reading the row of an ancestor the walk has reached.
  enum class Where { kNowhere, kStartLookup, kWalkAncestors, kWalkMetadata };
  Where where = Where::kNowhere;

  // The start is recognised as the first metadata read this store ever gets, so kStartLookup works
  // only on a store that has not been read before. The walk case goes by id instead: it needs a
  // graph where P is an ancestor and not the start.
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    ++metadataCalls_;
    if (where == Where::kStartLookup && metadataCalls_ == 1) throw std::bad_alloc();
    if (where == Where::kWalkMetadata && id == "P") throw std::runtime_error("row decoder exploded");
    return MemoryStore::GetDecisionMetadata(id);
  }
  Result<std::vector<std::string>> GetAncestors(std::string_view id) override {
    // Thrown whatever the id, so the walk already fails on the ancestors of S.
    if (where == Where::kWalkAncestors) throw std::length_error("ancestor list too long");
    return MemoryStore::GetAncestors(id);
  }

 private:
  int metadataCalls_ = 0;
};

// An operation is watched from two sides: the tracker's registry shows whether it is still open,
// and the captured log shows how often and with what result it was completed. The registry alone
// could not tell a failed completion from a successful one.
class BundleOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddGraph(store_);
    server_.SetTamberloIntegration(tracker_.get());
  }

  // S derives from P.
  static void AddGraph(test::MemoryStore& store) {
    // Static and handed its store, so that a test building a new store for each case gets the same
    // graph as the fixture.
    store.AddDecision(MakeDecision("S"));
    store.AddDecision(MakeDecision("P"));
    store.AddEdge("P", "S");
  }

  // The operation ids the tracker logged as started, and the completions it logged.
  struct Logged {
    std::vector<std::string> started;
    std::vector<std::string> completed;  // "<id> <success>"
  };
  // Keeps the log's order and ignores other messages. A line starting "✅ Completed decision
  // bundle-7 - Success: false " becomes "bundle-7 false". The patterns repeat the tracker's
  // wording, so a change to those messages must be made here too, or the lists stay empty.
  static Logged FromLog(const std::vector<std::string>& messages) {
    static const std::regex kStarted(R"(^📊 Started bundle_generation operation (bundle-\d+) at beat)");
    static const std::regex kCompleted(R"(^✅ Completed decision (bundle-\d+) - Success: (true|false) )");
    Logged logged;
    for (const auto& m : messages) {
      std::smatch match;
      if (std::regex_search(m, match, kStarted)) logged.started.push_back(match[1]);
      if (std::regex_search(m, match, kCompleted))
        logged.completed.push_back(std::string(match[1]) + " " + match[2].str());
    }
    return logged;
  }

  // Must precede the server, which is constructed from it.
  ThrowingStore store_;
  Server server_{store_};
  std::unique_ptr<TamberloIntegration> tracker_ =
      NewTamberloIntegration("pellith-cluster", "pellith-decision-agent", 2);
};

TEST_F(BundleOperationTest, AnExceptionAfterTheStartCompletesTheOperationAsFailed) {
  struct Case {
    const char* name;
    ThrowingStore::Where where;
  };
  for (const auto& c : {Case{"start lookup", ThrowingStore::Where::kStartLookup},
                        Case{"walk metadata", ThrowingStore::Where::kWalkMetadata},
                        Case{"walk ancestors", ThrowingStore::Where::kWalkAncestors}}) {
    SCOPED_TRACE(c.name);
    // New for each case because the count of metadata reads is never reset. The tracker is shared,
    // so an operation leaked by one case would also show in the next.
    ThrowingStore store;
    AddGraph(store);
    store.where = c.where;
    Server server(store);
    server.SetTamberloIntegration(tracker_.get());

    // Started only after the setup, so the log read below belongs to this one request.
    test::StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    // The handler lets the exception out; turning it into an answer is left to the HTTP layer. The
    // operation must therefore end while the exception passes through.
    EXPECT_ANY_THROW((void)server.HandleDecisionBundle(BundlePost(R"({"start_id":"S","max_hops":2,"top_k":5})")));
    EXPECT_FALSE(tracker_->GetActiveOperations().has_value());
    const Logged logged = FromLog(capture.LogMessages());
    // Must stop the test on failure, because started[0] is read next.
    ASSERT_EQ(logged.started.size(), 1u) << capture.Text();
    // Comparing whole vectors checks three things at once: one completion, the same id as the
    // start, and the result "false".
    EXPECT_EQ(logged.completed, std::vector<std::string>{logged.started[0] + " false"}) << capture.Text();
    // Completed exactly once: no second completion finds the operation gone.
    EXPECT_EQ(capture.Text().find("Failed to complete TAMBERLO operation"), std::string::npos) << capture.Text();
  }
}

// A 404 and a 500 are normal returns, yet they complete the operation as failed; only the 200
// counts as a success.
TEST_F(BundleOperationTest, OrdinaryOutcomesCompleteOnceWithTheirOwnResult) {
  struct Case {
    const char* body;
    int status;
    const char* success;
  };
  store_.FailMetadataFor("broken");
  for (const auto& c : {Case{R"({"start_id":"S","max_hops":1,"top_k":5})", 200, "true"},
                        Case{R"({"start_id":"nope"})", 404, "false"}, Case{R"({"start_id":"broken"})", 500, "false"}}) {
    SCOPED_TRACE(c.body);
    test::StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    EXPECT_EQ(server_.HandleDecisionBundle(BundlePost(c.body)).status, c.status);
    const Logged logged = FromLog(capture.LogMessages());
    ASSERT_EQ(logged.started.size(), 1u) << capture.Text();
    EXPECT_EQ(logged.completed, std::vector<std::string>{logged.started[0] + " " + c.success}) << capture.Text();
    EXPECT_EQ(capture.Text().find("Failed to complete TAMBERLO operation"), std::string::npos) << capture.Text();
  }
}

// A bundle past its budget answers 503 with the reason, naming the setting, and its operation
// completes as failed; exactly the budget is still answered.
TEST_F(BundleOperationTest, ABundlePastItsBudgetAnswers503AndItsOperationFails) {
  const char* body = R"({"start_id":"S","max_hops":2,"top_k":5})";
  // Measured before a budget is set, so the limits below follow the real size of the answer and
  // need no change when its text does.
  const http::Response whole = server_.HandleDecisionBundle(BundlePost(body));
  ASSERT_EQ(whole.status, 200);
  // The budget counts the JSON text alone. For a body of 500 bytes, a limit of 499 is still
  // answered and 498 is refused.
  const std::uint64_t answerBytes = whole.body.size() - 1;  // the JSON text, without the newline
  struct Case {
    BundleBudget budget;
    int status;
    std::string reply;
  };
  const std::string tooLarge = "Bundle over budget: the answer takes more than " + std::to_string(answerBytes - 1) +
                               " bytes (PELLITH_MAX_ANSWER_BYTES)\n";
  // The walk reaches S and P, so a limit of 2 is just enough and 1 is too few. Each refused case
  // lowers one limit by one and leaves the other at its exact fit, so the reply shows which limit
  // was hit.
  for (const auto& c : {
           Case{{.maxWalkDecisions = 2, .maxAnswerBytes = answerBytes}, 200, ""},
           Case{{.maxWalkDecisions = 1, .maxAnswerBytes = answerBytes},
                503,
                "Bundle over budget: the walk reaches more than 1 decisions (PELLITH_MAX_WALK_DECISIONS)\n"},
           Case{{.maxWalkDecisions = 2, .maxAnswerBytes = answerBytes - 1}, 503, tooLarge},
       }) {
    SCOPED_TRACE(c.reply);
    server_.SetBundleBudget(c.budget);
    test::StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    const http::Response response = server_.HandleDecisionBundle(BundlePost(body));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      // Only the sizes are compared, since generated_at can differ between the two answers; its
      // width is fixed, so the length stays the same.
      EXPECT_EQ(response.body.size(), whole.body.size());
    } else {
      EXPECT_EQ(response.body, c.reply);
    }
    const Logged logged = FromLog(capture.LogMessages());
    ASSERT_EQ(logged.started.size(), 1u) << capture.Text();
    EXPECT_EQ(logged.completed, std::vector<std::string>{logged.started[0] + (c.status == 200 ? " true" : " false")})
        << capture.Text();
    EXPECT_FALSE(tracker_->GetActiveOperations().has_value());
  }
}

TEST_F(BundleOperationTest, TheHttpLayerAnswers500AndTheOperationIsGone) {
  // Set on the fixture's store before the request is sent, as the server reads that same store.
  store_.where = ThrowingStore::Where::kWalkAncestors;
  // These routes belong to the fixture's server, so what they count can be read from it
  // afterwards.
  test::TestServer http(server_.Routes());
  auto client = http.Connect();
  auto reply = client.Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":2,"top_k":5})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 500);
  EXPECT_FALSE(tracker_->GetActiveOperations().has_value());
  // The route counts the exception's answer as a 500.
  const metrics::Snapshot figures = server_.MetricsSnapshot(nullptr);
  EXPECT_EQ(figures.bundleRequests, (std::vector<std::pair<int, std::uint64_t>>{{500, 1}}));
  EXPECT_EQ(figures.operationsActive, 0);
}

// Extends the graph so that P has two ancestors, G with a row and X without one, and then checks
// the totals after a fixed series of calls. The expected figures depend on every call below, so
// adding one means working them out again.
TEST_F(BundleOperationTest, TheRoutesCountEveryAnswerAndWalk) {
  store_.AddDecision(MakeDecision("G"));
  store_.AddEdge("G", "P");
  store_.AddEdge("X", "P");  // X has no row: absent, not skipped
  store_.FailAncestorsFor("G");
  store_.FailMetadataFor("broken");
  const http::Router routes = server_.Routes();
  auto call = [&](const char* path, const char* method, std::string body) {
    http::Request r = BundlePost(std::move(body));
    r.method = method;
    r.path = path;
    // The handler is fetched through the router but run on this thread without a socket. The
    // result of Find is used unchecked, so the path must be a registered one.
    return routes.Find(path)->handler(r).status;
  };
  // The walk reaches three decisions although top_k takes two. G's ancestors cannot be read, but
  // the answer is still a 200.
  EXPECT_EQ(call("/decision/bundle", "POST", R"({"start_id":"S","max_hops":3,"top_k":2})"), 200);
  EXPECT_EQ(call("/decision/bundle", "POST", R"({"start_id":"S","max_hops":0,"top_k":2})"), 200);
  EXPECT_EQ(call("/decision/bundle", "POST", R"({"start_id":"nope"})"), 404);
  EXPECT_EQ(call("/decision/bundle", "POST", R"({"start_id":"broken"})"), 500);
  EXPECT_EQ(call("/decision/bundle", "GET", ""), 405);
  EXPECT_EQ(call("/decision/bundle", "POST", "{"), 400);
  EXPECT_EQ(call("/tamberlo/metrics", "GET", ""), 200);
  EXPECT_EQ(call("/tamberlo/operations", "GET", ""), 200);
  EXPECT_EQ(call("/tamberlo/operations", "GET", ""), 200);

  const metrics::Snapshot s = server_.MetricsSnapshot(nullptr);
  // Six bundle calls, listed by rising status and not in the order made.
  EXPECT_EQ(s.bundleRequests,
            (std::vector<std::pair<int, std::uint64_t>>{{200, 2}, {400, 1}, {404, 1}, {405, 1}, {500, 1}}));
  // The buckets are cumulative, so the last one holds every timed answer, errors included: 2 + 1 +
  // 1 + 1 + 1 = 6.
  EXPECT_EQ(s.bundleSeconds.cumulative.back(), 6u);
  EXPECT_EQ(s.trackingMetricsRequests, 1u);
  EXPECT_EQ(s.trackingOperationsRequests, 2u);
  // Two walks: S, P, G reached (G's ancestors unreadable), then S alone.
  EXPECT_EQ(s.walkDecisions.cumulative.back(), 2u);
  // Three decisions from the first walk and one from the second. What is counted is the decisions
  // reached, not those returned; the four refused or failed calls add no walk.
  EXPECT_EQ(s.walkDecisions.sum, 4);
  EXPECT_EQ(s.skippedRows, 0u);
  // The one failed read of G's ancestors, in the first walk; the second has a hop limit of 0 and
  // never gets there.
  EXPECT_EQ(s.skippedAncestors, 1u);
  EXPECT_FALSE(s.bus.connected);
  EXPECT_EQ(s.version, PELLITH_PROJECT_VERSION);
}

}  // namespace
}  // namespace pellith
