// Every answer a listener writes is counted once by its status, whoever made it.
#include "http/answer_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "test_routes.h"
#include "test_server.h"

namespace pellith::test {
namespace {

using Counts = std::vector<std::pair<int, std::uint64_t>>;

TEST(AnswerCounts, CountsByStatusAndTakesOddOnesAs500) {
  http::AnswerCounts counts;
  counts.Count(200);
  counts.Count(200);
  counts.Count(999);
  counts.Count(99);    // not a status
  counts.Count(1000);  // nor this
  EXPECT_EQ(counts.Of(200), 2u);
  EXPECT_EQ(counts.Of(999), 1u);
  EXPECT_EQ(counts.Of(500), 2u);
  EXPECT_EQ(counts.Of(42), 0u);
  EXPECT_EQ(counts.Counted(), (Counts{{200, 2}, {500, 2}, {999, 1}}));
}

// The answers the HTTP layer makes without a handler (the router's redirect and 404, the parser's
// refusals) count beside the handlers' own.
TEST_F(ServerTest, EveryAnswerOfTheServicePortIsCounted) {
  HttpClient client = server_.Connect();
  EXPECT_EQ(MustRequest(client, "POST", "/echo", "x").status, 200);
  EXPECT_EQ(MustRequest(client, "GET", "/nowhere").status, 404);
  EXPECT_EQ(MustRequest(client, "GET", "//echo").status, 301);
  EXPECT_EQ(MustRequest(client, "GET", "/throw").status, 500);

  HttpClient large = server_.Connect();
  ASSERT_TRUE(large.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n"));
  EXPECT_EQ(MustRead(large).status, 413);
  HttpClient broken = server_.Connect();
  ASSERT_TRUE(broken.Send("GET /echo HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n"));
  EXPECT_EQ(MustRead(broken).status, 400);
  // The counts are written before the answer goes out, so they are in by now.
  EXPECT_EQ(server_.Http().ServiceAnswers().Counted(),
            (Counts{{200, 1}, {301, 1}, {400, 1}, {404, 1}, {413, 1}, {500, 1}}));
  EXPECT_EQ(server_.Http().AdminAnswers().Counted(), Counts{});
}

TEST_F(ServerConcurrencyTest, AnswersFromManyConnectionsAddUpExactly) {
  constexpr int kClients = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([this] {
      HttpClient client = server_.Connect();
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(MustRequest(client, "POST", "/echo", "x").status, 200);
        EXPECT_EQ(MustRequest(client, "GET", "/missing").status, 404);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.Http().ServiceAnswers().Counted(), (Counts{{200, kClients * kEach}, {404, kClients * kEach}}));
}

}  // namespace
}  // namespace pellith::test
