// The admin listener's routes served in-process beside the service's routes, as Server::Start does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/memory_store.h"
#include "support/prometheus.h"
#include "tamberlo/tamberlo.h"

namespace pellith {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A store whose Ping runs what the test sets.
class PingStore : public test::MemoryStore {
 public:
  // Copies the function under the lock and calls the copy after letting go, so a Ping that hangs
  // does not block SetPing. With none set the store answers Ok.
  Status Ping() override {
    std::function<Status()> ping;
    {
      std::lock_guard lock(mu_);
      ping = ping_;
    }
    return ping ? ping() : Ok();
  }
  void SetPing(std::function<Status()> ping) {
    std::lock_guard lock(mu_);
    ping_ = std::move(ping);
  }

  // Reads of the decision "stuck" wait until Release(), as reads of a wedged database would.
  Result<std::optional<DecisionRecordSummary>> GetDecisionMetadata(std::string_view id) override {
    // Several workers can wait on the one shared future; after Release() it stays ready, so later
    // reads go straight through.
    if (id == "stuck") released_.wait();
    return MemoryStore::GetDecisionMetadata(id);
  }
  // May be called once: a second set_value on the promise throws, which is why the fixture keeps
  // storeReleased_.
  void Release() { release_.set_value(); }

 private:
  std::mutex mu_;
  std::function<Status()> ping_;
  std::promise<void> release_;
  // Declared after release_, which its initialiser uses.
  std::shared_future<void> released_ = release_.get_future().share();
};

// The service routes and the admin routes on two loopback ports, one I/O thread, served from a
// thread of its own.
class AdminRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the checker must exist before AdminRoutes refers to it, and both ports are
  // bound before the server thread starts, so a test can connect at once. Port 0 lets the system
  // pick free ports; the tests ask the server for the numbers.
  void SetUp() override {
    store_.AddDecision(test::MakeDecision("S"));
    api_.SetTamberloIntegration(tracker_.get());
    ASSERT_TRUE(http_.Listen("127.0.0.1:0"));
    health_.emplace(store_);
    auto admin = http_.ListenAdmin("127.0.0.1:0", api_.AdminRoutes(http_, *health_));
    ASSERT_TRUE(admin) << admin.error().message;
    thread_ = std::thread([this] { (void)http_.Run(); });
  }

  void TearDown() override {
    release_.set_value();  // a Ping still waiting must end before the checker can
    // Reads still held would keep the workers busy while the server stops, so they are let go
    // first, unless the test has done so.
    if (!storeReleased_) store_.Release();
    http_.Stop();
    // Not joinable when SetUp failed before starting the thread.
    if (thread_.joinable()) thread_.join();
    health_.reset();  // drops answers that refer to the server's connections while it still exists
  }

  // A failed connect is recorded and a default client returned, as ASSERT cannot be used in a
  // function with a result.
  test::HttpClient Client(unsigned short port) {
    auto client = test::HttpClient::Connect("127.0.0.1", port);
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : test::HttpClient();
  }

  Result<test::HttpResponse> Admin(std::string_view method, std::string_view target) {
    return Client(http_.AdminPort()).Request(method, target);
  }

  // Makes Ping wait until the test ends.
  void HoldPing() {
    // A std::function must be copyable, hence the shared future. get_future() may be called once
    // per promise, so a test can call HoldPing() once.
    store_.SetPing([future = release_.get_future().share()] {
      future.wait();
      return Ok();
    });
  }

  PingStore store_;
  Server api_{store_};
  // Never connected to a bus in these tests, so nothing is published.
  std::unique_ptr<TamberloIntegration> tracker_ =
      NewTamberloIntegration("pellith-cluster", "pellith-decision-agent", 2);
  // With one I/O thread, a handler that blocks it stalls both ports and shows up as a failure;
  // with two workers, two held reads fill the pool.
  http::HttpServer http_{api_.Routes(), http::ServerOptions{.ioThreads = 1, .workerThreads = 2}};
  std::optional<metrics::HealthChecker> health_;
  std::thread thread_;
  std::promise<void> release_;
  bool storeReleased_ = false;
};

// Both workers held by reads that do not end, a third request waits for one: the pool takes up
// nothing, and the health check says so once that has lasted a second.
TEST_F(AdminRoutesTest, HealthzGives503WhenTheWorkersTakeNothingUpWithinASecond) {
  std::vector<std::future<Result<test::HttpResponse>>> stuck;
  // Two requests occupy the two workers and the third is left in the queue.
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(std::async(std::launch::async, [this] {
      return Client(http_.Port()).Request("POST", "/decision/bundle", R"({"start_id":"stuck"})");
    }));
  }
  // Longer than the one-second limit but under two, as the reply below must give the wait as "1."
  // and some digits.
  std::this_thread::sleep_for(1200ms);
  auto wedged = Admin("GET", "/healthz");
  ASSERT_TRUE(wedged) << wedged.error().message;
  EXPECT_EQ(wedged->status, 503);
  EXPECT_TRUE(wedged->body.starts_with("workers stuck: a request has waited 1.")) << wedged->body;
  EXPECT_TRUE(wedged->body.ends_with(" s for one\n")) << wedged->body;
  // Must come before the f.get() calls, which would otherwise wait for replies that cannot come.
  store_.Release();
  storeReleased_ = true;
  for (auto& f : stuck) {
    auto reply = f.get();
    ASSERT_TRUE(reply) << reply.error().message;
    // No decision named "stuck" was ever added, so the freed reads find nothing.
    EXPECT_EQ(reply->status, 404);
  }
  auto healthy = Admin("GET", "/healthz");
  ASSERT_TRUE(healthy) << healthy.error().message;
  EXPECT_EQ(healthy->status, 200);
}

// Once a stop has begun, the health check says so, for balancers to send requests elsewhere.
TEST_F(AdminRoutesTest, HealthzGives503WhileStopping) {
  // Begins the stop without ending it: the admin port must still answer.
  http_.BeginStop();
  auto reply = Admin("GET", "/healthz");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "stopping: answering the requests in flight\n");
}

TEST_F(AdminRoutesTest, HealthzSaysOkWhenTheStoreAnswers) {
  auto reply = Admin("GET", "/healthz");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok\n");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(AdminRoutesTest, HealthzGives503WithTheStoresReasonOnOneLine) {
  store_.SetPing([] { return Fail("database is locked\nsecond line"); });
  auto reply = Admin("GET", "/healthz");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "store unreadable: database is locked second line\n");
}

TEST_F(AdminRoutesTest, ASlowStoreGives503AfterOneSecondWithoutHoldingTheIoThread) {
  HoldPing();
  auto health = std::async(std::launch::async, [this] {
    const auto start = Clock::now();
    auto reply = Admin("GET", "/healthz");
    return std::make_pair(std::move(reply), Clock::now() - start);
  });
  // The one I/O thread keeps serving both ports while the health read hangs.
  std::this_thread::sleep_for(100ms);
  auto bundle = Client(http_.Port()).Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":1,"top_k":1})");
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(bundle->status, 200);
  auto metrics = Admin("GET", "/metrics");
  ASSERT_TRUE(metrics) << metrics.error().message;
  EXPECT_EQ(metrics->status, 200);
  // Still waiting at this point, which proves that the two replies above came during the hang and
  // not after it.
  EXPECT_EQ(health.wait_for(0s), std::future_status::timeout);

  auto [reply, took] = health.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "store unreadable: no answer within 1 s\n");
  // A little under the one-second deadline, to allow for coarse timing; the upper bound leaves
  // room for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(AdminRoutesTest, AnswersAfterATimedOutCheckBelongToTheirOwnRequest) {
  // The first read hangs past the deadline; once it ends, the next question is answered by a new read.
  std::promise<void> unblock;
  auto unblocked = unblock.get_future().share();
  // Captured by reference because Ping runs a fresh copy of the function each time; a count held
  // in the copy would start again from zero.
  int calls = 0;
  store_.SetPing([&calls, unblocked]() -> Status {
    if (++calls == 1) {
      unblocked.wait();
      return Fail("first read");
    }
    return Ok();
  });
  auto client = Client(http_.AdminPort());
  auto first = client.Request("GET", "/healthz");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, "store unreadable: no answer within 1 s\n");
  // Released just before the second request, so the late answer can arrive while that request is
  // being handled.
  unblock.set_value();
  // Same connection: the late "first read" answer must not be taken for this request's.
  auto second = client.Request("GET", "/healthz");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "ok\n");
}

TEST_F(AdminRoutesTest, MetricsParseAndCountOpenServiceConnections) {
  std::vector<test::HttpClient> open;
  // The third client sends nothing: an open connection counts without a request.
  for (int i = 0; i < 3; ++i) open.push_back(Client(http_.Port()));
  ASSERT_EQ(open[0].Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":1,"top_k":1})")->status, 200);
  ASSERT_EQ(open[1].Request("GET", "/tamberlo/operations")->status, 200);

  std::optional<double> connections;
  std::vector<test::PromFamily> families;
  // Polls for up to ten seconds, as accepting happens on the server's thread. Running out of time
  // is no failure here; the check after the loop decides.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    auto reply = Admin("GET", "/metrics");
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = test::ParsePrometheusText(reply->body);
    ASSERT_TRUE(parsed) << parsed.error().message;
    families = std::move(*parsed);
    connections = test::SampleValue(families, "pellith_http_open_connections");
    // The connections are counted once the server has accepted them; admin connections never are.
    if (connections == 3) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(connections, 3);
  EXPECT_EQ(test::SampleValue(families, "pellith_bundle_requests_total", {{"code", "200"}}), 1);
  EXPECT_EQ(test::SampleValue(families, "pellith_tracking_requests_total", {{"path", "/tamberlo/operations"}}), 1);
  EXPECT_EQ(test::SampleValue(families, "pellith_operations_active"), 0);

  open.clear();
  // `connections` still holds 3 from above, so the loop asks at least once; the server notices the
  // closed connections in its own time.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && connections != 0;) {
    std::this_thread::sleep_for(20ms);
    auto parsed = test::ParsePrometheusText(Admin("GET", "/metrics")->body);
    ASSERT_TRUE(parsed) << parsed.error().message;
    connections = test::SampleValue(*parsed, "pellith_http_open_connections");
  }
  EXPECT_EQ(connections, 0);
}

TEST_F(AdminRoutesTest, EachPortAnswersOnlyItsOwnRoutes) {
  struct Case {
    bool admin;
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
  };
  // Wrong methods, a trailing slash and the other port's routes are answered with 404; a doubled
  // slash is redirected instead.
  const std::vector<Case> cases = {
      {true, "HEAD", "/healthz", 200, ""},
      {true, "GET", "/nope", 404, "404 page not found\n"},
      {true, "GET", "/", 404, "404 page not found\n"},
      {true, "POST", "/metrics", 404, "404 page not found\n"},
      {true, "DELETE", "/healthz", 404, "404 page not found\n"},
      {true, "GET", "/healthz/", 404, "404 page not found\n"},
      {true, "GET", "/tamberlo/metrics", 404, "404 page not found\n"},
      {true, "GET", "/decision/bundle", 404, "404 page not found\n"},
      {true, "GET", "//metrics", 301, nullptr},
      {false, "GET", "/metrics", 404, "404 page not found\n"},
      {false, "GET", "/healthz", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.admin ? "admin " : "service ") + c.method + " " + c.target);
    auto client = Client(c.admin ? http_.AdminPort() : http_.Port());
    client.Send(client.FormatRequest(c.method, c.target));
    // A reply to HEAD may announce a length but carries no body, so the reader is told not to wait
    // for one.
    auto reply = client.ReadResponse(std::string_view(c.method) == "HEAD");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// A suite name of its own lets a test filter pick out or leave out the concurrent test.
class AdminRoutesConcurrencyTest : public AdminRoutesTest {};

TEST_F(AdminRoutesConcurrencyTest, ScrapesAndHealthChecksDuringBundlesSeeConsistentFigures) {
  constexpr int kBundleThreads = 4;
  constexpr int kBundlesEach = 50;
  constexpr int kScrapes = 40;
  // The threads count failures and leave the checking to the main thread, since a failed ASSERT
  // would just return from the lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBundleThreads; ++t) {
    threads.emplace_back([&] {
      auto client = test::HttpClient::Connect("127.0.0.1", http_.Port());
      if (!client) return (void)++failures;
      for (int i = 0; i < kBundlesEach; ++i) {
        auto reply = client->Request("POST", "/decision/bundle", R"({"start_id":"S","max_hops":1,"top_k":1})");
        if (!reply || reply->status != 200) ++failures;
      }
    });
  }
  for (const char* target : {"/metrics", "/healthz"}) {
    // `target` is copied, as the loop variable may be gone by the time the thread reads it.
    threads.emplace_back([&, target] {
      auto client = test::HttpClient::Connect("127.0.0.1", http_.AdminPort());
      if (!client) return (void)++failures;
      for (int i = 0; i < kScrapes; ++i) {
        auto reply = client->Request("GET", target);
        if (!reply || reply->status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto reply = Admin("GET", "/metrics");
  ASSERT_TRUE(reply) << reply.error().message;
  auto parsed = test::ParsePrometheusText(reply->body);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // 4 threads with 50 bundles each make 200. The store holds just the decision "S", so each bundle
  // reaches one decision and the sum of decisions reached is 200 too.
  const double total = kBundleThreads * kBundlesEach;
  EXPECT_EQ(test::SampleValue(*parsed, "pellith_bundle_requests_total", {{"code", "200"}}), total);
  EXPECT_EQ(test::SampleValue(*parsed, "pellith_bundle_duration_seconds_count", {{"outcome", "success"}}), total);
  EXPECT_EQ(test::SampleValue(*parsed, "pellith_walk_decisions_reached_sum"), total);
  EXPECT_EQ(test::SampleValue(*parsed, "pellith_operations_active"), 0);
}

}  // namespace
}  // namespace pellith
