// A bundle's tracked operation ends however the handler leaves, and the bundle route's figures count
// every answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/bundle_post.h"
#include "common/request_budget.h"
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
  enum class Where { kNowhere, kStartLookup, kWalkAncestors, kWalkMetadata };
  Where where = Where::kNowhere;

  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    ++metadataCalls_;
    if (where == Where::kStartLookup && metadataCalls_ == 1) throw std::bad_alloc();
    if (where == Where::kWalkMetadata && id == "P") throw std::runtime_error("row decoder exploded");
    return MemoryStore::GetDecisionMetadata(id);
  }
  Result<std::vector<std::string>> GetAncestors(std::string_view id) override {
    if (where == Where::kWalkAncestors) throw std::length_error("ancestor list too long");
    return MemoryStore::GetAncestors(id);
  }

 private:
  int metadataCalls_ = 0;
};

class BundleOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddGraph(store_);
    server_.SetTamberloIntegration(tracker_.get());
  }

  // S derives from P.
  static void AddGraph(test::MemoryStore& store) {
    store.AddDecision(MakeDecision("S"));
    store.AddDecision(MakeDecision("P"));
    store.AddEdge("P", "S");
  }

  // The operation ids the tracker logged as started, and the completions it logged.
  struct Logged {
    std::vector<std::string> started;
    std::vector<std::string> completed;  // "<id> <success>"
  };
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
    ThrowingStore store;
    AddGraph(store);
    store.where = c.where;
    Server server(store);
    server.SetTamberloIntegration(tracker_.get());

    test::StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    EXPECT_ANY_THROW((void)server.HandleDecisionBundle(BundlePost(R"({"start_id":"S","max_hops":2,"top_k":5})")));
    EXPECT_FALSE(tracker_->GetActiveOperations().has_value());
    const Logged logged = FromLog(capture.LogMessages());
    ASSERT_EQ(logged.started.size(), 1u) << capture.Text();
    EXPECT_EQ(logged.completed, std::vector<std::string>{logged.started[0] + " false"}) << capture.Text();
    // Completed exactly once: no second completion finds the operation gone.
    EXPECT_EQ(capture.Text().find("Failed to complete TAMBERLO operation"), std::string::npos) << capture.Text();
  }
}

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

// Every answer of 400, 404, 500 and 503 logs one line with the status, the operation id when the
// request got one, and the reason (the store's own for a 500); 405 and 200 log none of their own.
TEST_F(BundleOperationTest, EveryFailedAnswerLogsOneLineWithItsStatusAndReason) {
  store_.FailMetadataFor("broken", "database is locked");
  struct Case {
    const char* body;
    int status;
    std::string line;  // after "⚠️ Answered "; <id> for the operation id
  };
  for (const auto& c :
       {Case{R"({"start_id":"nope"})", 404, "404 to <id>: Start node not found"},
        Case{R"({"start_id":"broken"})", 500, "500 to <id>: Failed to get start node: database is locked"},
        Case{"{", 400, "400: unexpected end of JSON input"},
        Case{R"({"max_hops":1})", 400, "400: start_id or query is required"}, Case{R"({"start_id":"S"})", 200, ""}}) {
    SCOPED_TRACE(c.body);
    test::StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    const http::Response reply = server_.HandleDecisionBundle(BundlePost(c.body));
    EXPECT_EQ(reply.status, c.status);
    std::vector<std::string> answered;
    for (const std::string& m : capture.LogMessages()) {
      if (m.starts_with("⚠️ Answered ")) answered.push_back(m.substr(std::string_view("⚠️ Answered ").size()));
    }
    if (c.line.empty()) {
      EXPECT_TRUE(answered.empty()) << capture.Text();
      continue;
    }
    const Logged logged = FromLog(capture.LogMessages());
    std::string want = c.line;
    if (const auto at = want.find("<id>"); at != std::string::npos) {
      ASSERT_EQ(logged.started.size(), 1u) << capture.Text();
      want.replace(at, 4, logged.started[0]);
    }
    EXPECT_EQ(answered, std::vector<std::string>{want}) << capture.Text();
  }
}

// A bundle past its deadline answers 503 and fails its operation with that reason; one whose client
// has gone is completed as failed too, and counted as 499 (never sent) without a line of its own.
TEST_F(BundleOperationTest, ABudgetThatEndsStopsTheBundle) {
  RequestBudget late;
  late.Begin(CoarseNowNs() - 5'000'000'000);
  server_.SetBundleTimeout(std::chrono::seconds(1));
  RequestBudget gone;
  gone.Begin(CoarseNowNs());
  gone.MarkGone();
  struct Case {
    RequestBudget* budget;
    int status;
    const char* reason;
  };
  for (const auto& c : {Case{&late, 503, "bundle deadline exceeded"}, Case{&gone, 499, "client gone"}}) {
    SCOPED_TRACE(c.reason);
    test::StderrCapture capture;
    ASSERT_TRUE(capture.Ok());
    http::Request request = BundlePost(R"({"start_id":"S","max_hops":2,"top_k":5})");
    request.budget = c.budget;
    const http::Response reply = server_.HandleDecisionBundle(request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, std::string(c.reason) + "\n");
    EXPECT_FALSE(tracker_->GetActiveOperations().has_value());
    const Logged logged = FromLog(capture.LogMessages());
    ASSERT_EQ(logged.started.size(), 1u) << capture.Text();
    EXPECT_EQ(logged.completed, std::vector<std::string>{logged.started[0] + " false"}) << capture.Text();
    const std::vector<std::string> messages = capture.LogMessages();
    const bool lined = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return m == "⚠️ Answered 503 to " + logged.started[0] + ": bundle deadline exceeded";
    });
    EXPECT_EQ(lined, c.status == 503) << capture.Text();
  }
}

TEST_F(BundleOperationTest, TheHttpLayerAnswers500AndTheOperationIsGone) {
  store_.where = ThrowingStore::Where::kWalkAncestors;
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
    return routes.Find(path)->handler(r).status;
  };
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
  EXPECT_EQ(s.bundleRequests,
            (std::vector<std::pair<int, std::uint64_t>>{{200, 2}, {400, 1}, {404, 1}, {405, 1}, {500, 1}}));
  EXPECT_EQ(s.bundleSeconds[static_cast<std::size_t>(metrics::Outcome::kSuccess)].cumulative.back(), 2u);
  EXPECT_EQ(s.bundleSeconds[static_cast<std::size_t>(metrics::Outcome::kClientError)].cumulative.back(), 3u);
  EXPECT_EQ(s.bundleSeconds[static_cast<std::size_t>(metrics::Outcome::kServerError)].cumulative.back(), 1u);
  EXPECT_EQ(s.trackingMetricsRequests, 1u);
  EXPECT_EQ(s.trackingOperationsRequests, 2u);
  // Two walks: S, P, G reached (G's ancestors unreadable), then S alone.
  EXPECT_EQ(s.walkDecisions.cumulative.back(), 2u);
  EXPECT_EQ(s.walkDecisions.sum, 4);
  EXPECT_EQ(s.skippedRows, 0u);
  EXPECT_EQ(s.skippedAncestors, 1u);
  EXPECT_FALSE(s.bus.connected);
  EXPECT_EQ(s.version, PELLITH_PROJECT_VERSION);
}

}  // namespace
}  // namespace pellith
