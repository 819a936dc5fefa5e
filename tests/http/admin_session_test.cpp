// The admin listener's sessions beside the main port: its own routes on its own port, answered on the
// I/O threads (synchronously or later from another thread), deadlines, and oversized requests.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/admin_router.h"
#include "http/server.h"
#include "support/http_client.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using http::AdminRouter;
using http::Request;
using http::Response;
using http::Router;

// Starts a real server with a main port and an admin port, both on loopback, and checks over
// client connections how the admin port answers. Each test fills an AdminRouter and passes it to
// Serve, which binds both ports and then runs the server on its own thread. The handler for /block
// and the test signal each other through two promises, so a test knows when the worker is occupied
// and decides when it goes on. TearDown undoes this in a fixed order: free the worker, stop the
// server, join its thread, then join the helper threads.
Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.body = std::move(body);
  return r;
}

// A server with a main route whose handler blocks its worker until released, and an admin router
// made by each test, served from a thread of its own.
class AdminSessionTest : public ::testing::Test {
 protected:
  // The defaults matter to the tests: with a single worker, one request to /block takes up the
  // whole pool. Both ports are bound before the thread starts, so Port() and AdminPort() can be
  // used once this returns.
  void Serve(AdminRouter admin, http::ServerOptions options = {.ioThreads = 1, .workerThreads = 1}) {
    Router router;
    router.Handle("/block", [this](const Request&) {
      {
        std::lock_guard lock(mu_);
        workerThread_ = std::this_thread::get_id();
      }
      // A promise can be set only once, so a test may request /block a single time. The worker's
      // id is stored before this, so whoever has waited on entered_ finds it filled in.
      entered_.set_value();
      released_.wait();
      return Text(200, "released");
    });
    router.Handle("/hello", [](const Request&) { return Text(200, "hello"); });
    server_.emplace(std::move(router), options);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    auto listening = server_->ListenAdmin("127.0.0.1:0", std::move(admin));
    ASSERT_TRUE(listening) << listening.error().message;
    // Checked before the thread exists, since afterwards Run() could change the answer at any
    // moment.
    EXPECT_FALSE(server_->Serving());
    thread_ = std::thread([this] { result_ = server_->Run(); });
  }

  // The blocked handler is let go first, because a worker still waiting in released_ would keep
  // the server from finishing. The joins come before result_ and helpers_ are read, as other
  // threads write both. When Serve gave up early, there is no thread and no result, and those
  // steps are skipped.
  void TearDown() override {
    if (!releasedOnce_) release_.set_value();
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    for (auto& t : helpers_) t.join();
    if (result_) {
      EXPECT_TRUE(*result_) << result_->error().message;
    }
  }

  // ASSERT macros need a void function, so a failed connection is recorded with EXPECT and an
  // unconnected client is returned.
  HttpClient Client(unsigned short port) {
    auto client = HttpClient::Connect("127.0.0.1", port);
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : HttpClient();
  }

  // May be called once per test. The flag keeps TearDown from setting the promise a second time,
  // which would throw.
  void Release() {
    releasedOnce_ = true;
    release_.set_value();
  }

  std::optional<http::HttpServer> server_;
  std::thread thread_;
  std::optional<Status> result_;
  std::vector<std::thread> helpers_;  // threads that answer later
  std::mutex mu_;
  std::thread::id workerThread_;
  std::promise<void> entered_;
  std::promise<void> release_;
  // Initialized from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool releasedOnce_ = false;
};

// While /block holds the only worker, a reply to /now can come only from a thread outside the
// pool. Comparing the thread ids confirms it directly.
TEST_F(AdminSessionTest, AnswersOnTheIoThreadWhileTheWorkerPoolIsBusy) {
  std::mutex mu;
  std::thread::id adminThread;
  AdminRouter admin;
  admin.Handle("/now", [&](const Request& r, AdminRouter::Done done) {
    {
      std::lock_guard lock(mu);
      adminThread = std::this_thread::get_id();
    }
    done(Text(200, "now " + r.path));
  });
  Serve(std::move(admin));

  auto blocked = Client(server_->Port());
  ASSERT_TRUE(blocked.Send(blocked.FormatRequest("GET", "/block")));
  // Without this wait the admin request could be answered before the worker is busy, and the test
  // would prove nothing.
  ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);

  auto reply = Client(server_->AdminPort()).Request("GET", "/now");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "now /now");
  {
    std::lock_guard lock(mu);
    // Holding both locks cannot deadlock here, as each handler takes just one of them.
    std::lock_guard lock2(mu_);
    EXPECT_NE(adminThread, workerThread_);
  }
  EXPECT_TRUE(server_->Serving());

  Release();
  auto released = blocked.ReadResponse();
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(released->body, "released");
}

TEST_F(AdminSessionTest, ALaterAnswerFromAnotherThreadKeepsTheConnectionGoing) {
  AdminRouter admin;
  admin.Handle("/later", [this](const Request&, AdminRouter::Done done) {
    // The handler returns with no answer given; done moves to the helper thread, which calls it 20
    // ms later. helpers_ has no lock because the single I/O thread runs one admin handler at a
    // time.
    helpers_.emplace_back([done = std::move(done)] {
      std::this_thread::sleep_for(20ms);
      done(Text(200, "later"));
    });
  });
  admin.Handle("/throws", [](const Request&, AdminRouter::Done) { throw std::runtime_error("boom"); });
  Serve(std::move(admin));

  auto client = Client(server_->AdminPort());
  // The throwing route sits in the middle so that the last request shows the connection outlives a
  // 500.
  for (const char* target : {"/later", "/throws", "/later"}) {
    SCOPED_TRACE(target);
    auto reply = client.Request("GET", target);
    ASSERT_TRUE(reply) << reply.error().message;
    if (std::string_view(target) == "/throws") {
      EXPECT_EQ(reply->status, 500);
    } else {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "later");
    }
  }
  // Pipelined: both answers come back, in order.
  ASSERT_TRUE(client.Send(client.FormatRequest("GET", "/later") + client.FormatRequest("GET", "/nope")));
  auto first = client.ReadResponse();
  // The 404 needs no waiting while /later takes 20 ms, so a server that wrote answers as they
  // became ready would send them the wrong way round.
  auto second = client.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "later");
  EXPECT_EQ(second->status, 404);
}

TEST_F(AdminSessionTest, AHandlerPastItsDeadlineGetsTheLateReplyAndItsAnswerIsDropped) {
  // Carries the first request's done out of the handler, so the test can call it after the
  // deadline has passed.
  std::promise<AdminRouter::Done> parked;
  AdminRouter admin;
  int calls = 0;
  admin.Handle(
      "/slow",
      [&](const Request&, AdminRouter::Done done) {
        if (++calls == 1) {
          parked.set_value(std::move(done));  // answered only after the deadline
        } else {
          done(Text(200, "in time"));
        }
      },
      200ms, [] { return Text(503, "too slow"); });
  Serve(std::move(admin));

  auto client = Client(server_->AdminPort());
  const auto start = std::chrono::steady_clock::now();
  auto first = client.Request("GET", "/slow");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "too slow");
  // The deadline is 200 ms; 10 ms of slack is left for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);

  // This get() does not block: the handler parked done before the late reply was sent.
  parked.get_future().get()(Text(200, "stale"));  // the first request's answer, far too late
  // Had the stale answer been written, these reads would take it for their own.
  for (int i = 0; i < 2; ++i) {
    auto next = client.Request("GET", "/slow");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "in time");
  }
}

TEST_F(AdminSessionTest, OversizedRequestsAreRefused) {
  AdminRouter admin;
  admin.Handle("/x", [](const Request&, AdminRouter::Done done) { done(Text(200, "x")); });
  Serve(std::move(admin));
  struct Case {
    std::string request;
    int status;
  };
  // The route itself would answer 200, so a request that slips past its limit shows up as the
  // wrong status. The first has a field value of 32768 bytes, the second a body of 100000, and the
  // third no valid request line.
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(32u << 10, 'a') + "\r\n\r\n", 431},
      {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), 413},
      {"NOT A REQUEST\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case needs a new connection, because the server closes it after refusing.
    auto client = Client(server_->AdminPort());
    ASSERT_TRUE(client.Send(c.request));
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(client.WaitForClose());
  }
}

}  // namespace
}  // namespace pellith::test
