// The service binary on a PostgreSQL store: start-up, and answers while servers stop, freeze, fail
// over and come back.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/postgres_db.h"
#include "support/postgres_server.h"
#include "support/process.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kBundle = R"({"start_id":"S","max_hops":2,"top_k":10})";

std::unique_ptr<PostgresServer> StartServer() {
  auto started = PostgresServer::Start();
  EXPECT_TRUE(started) << started.error().message;
  return started ? std::make_unique<PostgresServer>(std::move(*started)) : nullptr;
}

// S derives from P, P from G.
std::optional<PostgresDb> Chain(const PostgresServer& server, std::string_view name = {}) {
  auto db = name.empty() ? PostgresDb::Create(server) : PostgresDb::Create(server, name);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return std::nullopt;
  db->CreateDecisionTables();
  for (const char* id : {"S", "P", "G"}) db->InsertDecision(id, "s", "active", "null", "null", "2024-05-01T10:00:00Z");
  db->InsertEdge("P", "S");
  db->InsertEdge("G", "P");
  return std::move(*db);
}

std::optional<ServiceProcess> StartService(const std::string& uri, EnvChanges env = {}) {
  auto service = ServiceProcess::Start({.dbPath = uri, .extraEnv = std::move(env)});
  EXPECT_TRUE(service) << service.error().message;
  return service ? std::optional<ServiceProcess>(std::move(*service)) : std::nullopt;
}

// Bundles sent one after another on one keep-alive connection, on a thread of their own, each
// answer's status noted with when it came.
class BundleLoop {
 public:
  explicit BundleLoop(const ServiceProcess& service) : port_(service.Port()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~BundleLoop() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  struct Answer {
    Clock::time_point at;
    int status;  // 0: no answer (the connection failed)
  };
  std::vector<Answer> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  void Run() {
    std::optional<HttpClient> client;
    while (!stop_.load()) {
      if (!client) {
        auto connected = HttpClient::Connect("127.0.0.1", port_, 20s);
        if (connected) client.emplace(std::move(*connected));
      }
      int status = 0;
      if (client) {
        auto reply = client->Request("POST", "/decision/bundle", kBundle);
        if (reply) {
          status = reply->status;
        } else {
          client.reset();
        }
      }
      {
        std::lock_guard lock(mu_);
        answers_.push_back({Clock::now(), status});
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::thread thread_;
};

int CountStatus(const std::vector<BundleLoop::Answer>& answers, int status, Clock::time_point from,
                Clock::time_point to = Clock::time_point::max()) {
  int n = 0;
  for (const auto& a : answers) n += a.status == status && a.at >= from && a.at < to ? 1 : 0;
  return n;
}

TEST(PostgresService, ServesBundlesAndSaysWhichStoreItOpened) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto db = Chain(*server);
  ASSERT_TRUE(db);
  auto service = StartService(db->Uri());
  ASSERT_TRUE(service);
  EXPECT_THAT(service->Process().StdoutText(), StartsWith("PostgreSQL store initialized successfully.\n"));
  auto reply = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr("found 3 related decisions through 2-hop traversal"));
  auto missing = service->Request("POST", "/decision/bundle", R"({"start_id":"nope"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(PostgresService, AUriLibpqCannotReadStopsTheStart) {
  auto service = ServiceProcess::Start(
      {.dbPath = "postgresql://svc:s3cret@127.0.0.1/db?nosuchparam=1", .waitUntilServing = false});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(service->Process().WaitExit(10s), 1);
  EXPECT_EQ(service->Process().StdoutText(), "");
  EXPECT_EQ(service->LogMessages(),
            std::vector<std::string>{"Failed to initialize postgres store: invalid connection URI "
                                     "postgresql://svc:***@127.0.0.1/db?nosuchparam=1: invalid URI query parameter: "
                                     "\"nosuchparam\""});
}

// A server that is not there at start-up stops nothing: bundles answer 500 with the store's error and
// /healthz 503 with the reason until it comes, then both are fine again; the log says each once.
TEST(PostgresService, AServerDownAtTheStartIsWaitedFor) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto db = Chain(*server);
  ASSERT_TRUE(db);
  ASSERT_TRUE(server->Stop());
  const std::uint16_t adminPort = FreeLoopbackPort();
  auto service = StartService(db->Uri(), {{"PELLITH_ADMIN_ADDR", fmt::format("127.0.0.1:{}", adminPort)}});
  ASSERT_TRUE(service);
  auto health = [&]() -> std::optional<HttpResponse> {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto client = HttpClient::Connect("127.0.0.1", adminPort);
      if (client) {
        auto reply = client->Request("GET", "/healthz");
        if (reply) return *reply;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  };
  for (int i = 0; i < 2; ++i) {
    auto reply = service->Request("POST", "/decision/bundle", kBundle);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_THAT(reply->body, StartsWith("Failed to get start node: connection to server at \"127.0.0.1\""));
  }
  auto down = health();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_THAT(down->body, StartsWith("store unreadable: connection to server at \"127.0.0.1\""));

  ASSERT_TRUE(server->Restart());
  auto reply = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto up = health();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);

  // The log is written by a thread of its own.
  EXPECT_TRUE(service->Process().WaitForStderr("✅ PostgreSQL store reachable again at 127.0.0.1:", 10s));
  int unreachable = 0;
  int back = 0;
  for (const auto& line : service->LogMessages()) {
    unreachable += line.starts_with("⚠️ PostgreSQL store unreachable at start-up: ") ? 1 : 0;
    back += line.starts_with("✅ PostgreSQL store reachable again at 127.0.0.1:") ? 1 : 0;
  }
  EXPECT_EQ(unreachable, 1);
  EXPECT_EQ(back, 1);
}

// Stopped while bundles come in: 500s only while it is down, and right answers within a second of
// its return.
TEST(PostgresService, AServerStoppedAndStartedWhileServing) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto db = Chain(*server);
  ASSERT_TRUE(db);
  auto service = StartService(db->Uri());
  ASSERT_TRUE(service);
  BundleLoop loop(*service);
  std::this_thread::sleep_for(300ms);
  const auto stopping = Clock::now();
  ASSERT_TRUE(server->Stop());
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(500ms);
  const auto restarting = Clock::now();
  ASSERT_TRUE(server->Restart());
  const auto restarted = Clock::now();
  std::this_thread::sleep_for(1500ms);
  loop.Stop();

  const auto answers = loop.Answers();
  EXPECT_EQ(CountStatus(answers, 0, Clock::time_point()), 0);  // every request answered
  EXPECT_GT(CountStatus(answers, 200, Clock::time_point(), stopping), 0);
  EXPECT_EQ(CountStatus(answers, 500, Clock::time_point(), stopping), 0);
  EXPECT_GT(CountStatus(answers, 500, stopped, restarting), 0);
  EXPECT_EQ(CountStatus(answers, 200, stopped, restarting), 0);
  EXPECT_EQ(CountStatus(answers, 500, restarted + 1s), 0);
  EXPECT_GT(CountStatus(answers, 200, restarted + 1s), 0);
}

// A frozen server answers nothing: a bundle fails within the store's bound, and a stop of the
// service while one waits answers it (within that bound, well inside the drain time) and exits.
TEST(PostgresService, AFrozenServerFailsBundlesWithinTheBoundAndTheServiceStillStops) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto db = Chain(*server);
  ASSERT_TRUE(db);
  auto service = StartService(db->Uri());
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Request("POST", "/decision/bundle", kBundle));
  ASSERT_TRUE(server->Signal(SIGSTOP));
  const auto started = Clock::now();
  auto frozen = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(frozen) << frozen.error().message;
  EXPECT_EQ(frozen->status, 500);
  EXPECT_LT(Clock::now() - started, 20s);  // the bound is about 6 s; loose for a loaded machine

  // One more bundle waits on the frozen server while the service is told to stop.
  std::optional<int> waitedStatus;
  std::thread waiting([&] {
    auto reply = service->Request("POST", "/decision/bundle", kBundle);
    if (reply) waitedStatus = reply->status;
  });
  std::this_thread::sleep_for(200ms);
  const auto signalled = Clock::now();
  ASSERT_TRUE(service->Process().Signal(SIGTERM));
  EXPECT_EQ(service->Process().WaitExit(20s), 0);
  // The store's bound (about 6 s) ends the wait, then the stop: loose for a loaded machine.
  EXPECT_LT(Clock::now() - signalled, 14s);
  waiting.join();
  EXPECT_EQ(waitedStatus, 500) << "the bundle in flight was answered before the exit";
  ASSERT_TRUE(server->Signal(SIGCONT));
}

// Two hosts in the URI: the first one stopped while serving, the answers go on from the other.
TEST(PostgresService, ATwoHostUriGoesOnFromTheOtherHost) {
  auto first = StartServer();
  auto second = StartServer();
  ASSERT_TRUE(first && second);
  auto one = Chain(*first, "pellith_pair");
  auto two = Chain(*second, "pellith_pair");
  ASSERT_TRUE(one && two);
  auto service = StartService(
      fmt::format("postgresql://postgres@127.0.0.1:{},127.0.0.1:{}/pellith_pair", first->Port(), second->Port()));
  ASSERT_TRUE(service);
  BundleLoop loop(*service);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(first->Stop());
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(1500ms);
  loop.Stop();
  const auto answers = loop.Answers();
  EXPECT_EQ(CountStatus(answers, 500, Clock::time_point()), 0) << service->Process().StderrText();
  EXPECT_EQ(CountStatus(answers, 0, Clock::time_point()), 0);
  EXPECT_GT(CountStatus(answers, 200, stopped + 1s), 0);
}

// Served from a hot standby: a write on the primary shows in the next bundle once replayed, and
// stopping the primary fails no answer.
TEST(PostgresService, AHotStandbyServesAndOutlivesItsPrimary) {
  auto primary = StartServer();
  ASSERT_TRUE(primary);
  auto db = Chain(*primary);
  ASSERT_TRUE(db);
  auto standby = primary->StartStandby({.extraConfig = "hot_standby_feedback = on"});
  ASSERT_TRUE(standby) << standby.error().message;
  ASSERT_TRUE(primary->WaitForReplay(*standby));
  auto service =
      StartService(fmt::format("postgresql://postgres@127.0.0.1:{},127.0.0.1:{}/{}?target_session_attrs=prefer-standby",
                               primary->Port(), standby->Port(), db->Name()));
  ASSERT_TRUE(service);

  db->InsertDecision("N", "new", "active", "null", "null", "2024-05-01T10:00:00Z");
  db->InsertEdge("N", "S");
  ASSERT_TRUE(primary->WaitForReplay(*standby));
  auto reply = service->Request("POST", "/decision/bundle", kBundle);
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->body, HasSubstr("found 4 related decisions"));

  BundleLoop loop(*service);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(primary->Stop());
  std::this_thread::sleep_for(1000ms);
  loop.Stop();
  const auto answers = loop.Answers();
  EXPECT_EQ(CountStatus(answers, 500, Clock::time_point()), 0);
  EXPECT_EQ(CountStatus(answers, 0, Clock::time_point()), 0);
  EXPECT_GT(CountStatus(answers, 200, Clock::time_point()), 10);
}

}  // namespace
}  // namespace pellith::test
