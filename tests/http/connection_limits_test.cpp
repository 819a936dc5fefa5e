// A connection held to its time limits, over real loopback connections with short limits: a head
// or a body that takes too long is answered 408 and closed, an idle connection is closed, a handler
// that takes long is not cut; a client that goes while its request's handler runs is seen by that
// handler; and an orderly stop answers what is in flight and closes the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http/server.h"
#include "support/http_client.h"
#include "test_routes.h"
#include "test_server.h"

namespace pellith::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 300ms;

struct Seen {
  Gate entered;
  Gate release;
  std::atomic<bool> sawGone{false};
};

http::Router LimitRoutes(Seen& seen) {
  http::Router router;
  router.Handle("/work", [](const http::Request& r) {
    return http::Response{.status = 200, .headers = {}, .body = "work " + r.body + "\n"};
  });
  router.Handle(
      "/inline", [](const http::Request&) { return http::Response{.status = 200, .headers = {}, .body = "inline\n"}; },
      http::Dispatch::kInline);
  // Takes several limits' worth of time before answering.
  router.Handle("/long", [](const http::Request&) {
    std::this_thread::sleep_for(3 * kLimit);
    return http::Response{.status = 200, .headers = {}, .body = "long\n"};
  });
  // Runs until released or until it sees its client gone.
  router.Handle("/watch", [&seen](const http::Request& r) {
    seen.entered.Open();
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      if (r.budget != nullptr && r.budget->Gone()) {
        seen.sawGone = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return http::Response{.status = 200, .headers = {}, .body = "watched\n"};
  });
  router.Handle("/held", [&seen](const http::Request&) {
    seen.entered.Open();
    (void)seen.release.Wait();
    return http::Response{.status = 200, .headers = {}, .body = "held\n"};
  });
  return router;
}

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  Seen seen_;
  TestServer server_{
      LimitRoutes(seen_),
      http::ServerOptions{
          .ioThreads = 2, .workerThreads = 2, .headerTimeout = kLimit, .bodyTimeout = kLimit, .idleTimeout = kLimit}};
};

// The tests of the hand-over between the I/O thread and a worker (also run under ThreadSanitizer).
class ConnectionLimitsConcurrencyTest : public ConnectionLimitsTest {};

// Sends `bytes` one at a time, `gap` apart, until the server has answered or closed; the answer's
// status line (empty when it only closed) and how long it took from the first byte.
struct Trickled {
  std::string statusLine;
  Clock::duration took;
  bool closed = false;
};

Trickled Trickle(HttpClient& client, std::string_view bytes, std::chrono::milliseconds gap) {
  const auto start = Clock::now();
  Trickled out;
  for (const char c : bytes) {
    if (!client.Send(std::string_view(&c, 1))) break;
    std::this_thread::sleep_for(gap);
  }
  auto reply = client.ReadResponse();
  out.took = Clock::now() - start;
  if (reply) out.statusLine = reply->version + " " + std::to_string(reply->status) + " " + reply->reason;
  out.closed = client.WaitForClose();
  return out;
}

TEST_F(ConnectionLimitsTest, AHeadSentTooSlowlyIsAnswered408) {
  HttpClient client = server_.Connect();
  const Trickled t = Trickle(client, "POST /work HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx", 100ms);
  EXPECT_EQ(t.statusLine, "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(t.closed);
  EXPECT_EQ(server_.Http().Timeouts().header, 1u);
  EXPECT_EQ(server_.Http().Timeouts().body, 0u);
}

TEST_F(ConnectionLimitsTest, ABodyThatStallsIsAnswered408) {
  HttpClient client = server_.Connect();
  ASSERT_TRUE(client.Send("POST /work HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  const auto start = Clock::now();
  auto reply = client.ReadResponse();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 408);
  EXPECT_GE(Clock::now() - start, kLimit - 50ms);
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(server_.Http().Timeouts().body, 1u);
}

// The body limit holds between reads: a body that keeps coming, however slowly in all, is read.
TEST_F(ConnectionLimitsTest, ABodyThatKeepsComingIsRead) {
  HttpClient client = server_.Connect();
  ASSERT_TRUE(client.Send("POST /work HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n"));
  const auto start = Clock::now();
  for (const char c : std::string("abcdefgh")) {
    std::this_thread::sleep_for(kLimit / 3);
    ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
  }
  auto reply = client.ReadResponse();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "work abcdefgh\n");
  EXPECT_GT(Clock::now() - start, 2 * kLimit) << "the whole body took longer than one limit";
  EXPECT_EQ(server_.Http().Timeouts().body, 0u);
}

TEST_F(ConnectionLimitsConcurrencyTest, IdleConnectionsCloseWithoutAnAnswer) {
  HttpClient fresh = server_.Connect();
  HttpClient kept = server_.Connect();
  EXPECT_EQ(MustRequest(kept, "GET", "/inline").status, 200);
  EXPECT_EQ(MustRequest(kept, "POST", "/work", "x").status, 200);
  const auto start = Clock::now();
  EXPECT_TRUE(fresh.WaitForClose());
  EXPECT_TRUE(kept.WaitForClose());
  EXPECT_GE(Clock::now() - start, kLimit - 100ms);
  EXPECT_EQ(server_.Http().Timeouts().idle, 2u);
  EXPECT_EQ(server_.Http().Timeouts().header + server_.Http().Timeouts().body, 0u);
}

// A handler may take longer than every limit; the idle limit counts from its answer.
TEST_F(ConnectionLimitsConcurrencyTest, AHandlerIsNotCutAndIdleTimeCountsFromItsAnswer) {
  HttpClient client = server_.Connect();
  const auto reply = MustRequest(client, "GET", "/long");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "long\n");
  std::this_thread::sleep_for(kLimit / 2);
  EXPECT_EQ(MustRequest(client, "GET", "/long").status, 200) << "closed before its idle time was up";
  EXPECT_EQ(server_.Http().Timeouts().idle, 0u);
}

// Empty lines before a request line are skipped (RFC 9112, section 2.2).
TEST_F(ConnectionLimitsTest, EmptyLinesBeforeARequestAreSkipped) {
  HttpClient client = server_.Connect();
  ASSERT_TRUE(client.Send("\r\n\r\nGET /inline HTTP/1.1\r\nHost: a\r\n\r\n\r\n"));
  EXPECT_EQ(MustRead(client).status, 200);
  ASSERT_TRUE(client.Send("POST /work HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nz\r\n"));
  const auto reply = MustRead(client);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "work z\n");
}

// A client that closes (or half-closes) while its request's handler runs on a worker is seen by
// that handler at once, and no answer is written for it.
TEST_F(ConnectionLimitsConcurrencyTest, AClientThatGoesIsSeenByItsRunningHandler) {
  for (const bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-closed" : "closed");
    seen_.entered.Close();
    seen_.sawGone = false;
    HttpClient client = server_.Connect();
    ASSERT_TRUE(client.Send("GET /watch HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(seen_.entered.Wait());
    const auto left = Clock::now();
    if (halfClose) {
      client.CloseWrite();
      EXPECT_TRUE(client.WaitForClose()) << "an answer was written to a client that had gone";
    } else {
      client.Close();
    }
    while (!seen_.sawGone && Clock::now() - left < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(seen_.sawGone);
    EXPECT_LT(Clock::now() - left, 1s);
    EXPECT_TRUE(WaitForOpenConnections(server_, 0));
  }
}

// A stop answers the request in flight (closing its connection after the answer), closes idle
// connections at once and accepts no more.
TEST_F(ConnectionLimitsConcurrencyTest, AStopAnswersWhatIsInFlightAndClosesTheRest) {
  HttpClient idle = server_.Connect();
  EXPECT_EQ(MustRequest(idle, "GET", "/inline").status, 200);
  HttpClient busy = server_.Connect();
  ASSERT_TRUE(busy.Send("GET /held HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(seen_.entered.Wait());
  WaitForRequestsInFlight(server_, 1);
  EXPECT_EQ(server_.Http().RequestsInFlight(), 1u);

  server_.Http().BeginStop();
  EXPECT_TRUE(server_.Http().Stopping());
  EXPECT_TRUE(idle.WaitForClose());
  EXPECT_EQ(server_.Http().RequestsInFlight(), 1u);
  auto late = HttpClient::Connect("127.0.0.1", server_.Port(), 2s);
  EXPECT_TRUE(!late || late->WaitForClose()) << "a connection was served after the stop";

  seen_.release.Open();
  const auto reply = MustRead(busy);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "held\n");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitForClose());
  EXPECT_EQ(server_.Http().RequestsInFlight(), 0u);
}

// A request that no worker takes up shows in the pool's longest wait.
TEST(WorkerWaitTest, ARequestWaitingForAWorkerShows) {
  Seen seen;
  TestServer server(LimitRoutes(seen), http::ServerOptions{.ioThreads = 2, .workerThreads = 1});
  EXPECT_EQ(server.Http().LongestWorkerWait(), std::chrono::nanoseconds(0));
  HttpClient first = server.Connect();
  ASSERT_TRUE(first.Send("GET /held HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(seen.entered.Wait());
  HttpClient second = server.Connect();
  ASSERT_TRUE(second.Send("POST /work HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(server.Http().LongestWorkerWait(), 200ms);
  seen.release.Open();
  EXPECT_EQ(MustRead(first).status, 200);
  EXPECT_EQ(MustRead(second).body, "work 2\n");
  EXPECT_EQ(server.Http().LongestWorkerWait(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace pellith::test
