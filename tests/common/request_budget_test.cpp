// The budget of one request: its deadline from the arrival, the client's going marked from another
// thread, and the look at a socket for work on the thread that would otherwise watch it.
#include "common/request_budget.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pellith {
namespace {

TEST(RequestBudgetTest, DeadlineCountsFromTheArrival) {
  RequestBudget budget;
  budget.Begin(CoarseNowNs());
  EXPECT_EQ(budget.Check(), StopReason::kNone);  // no limit yet
  budget.Allow(std::chrono::seconds(30));
  EXPECT_EQ(budget.Check(), StopReason::kNone);
  budget.Begin(CoarseNowNs() - 31'000'000'000);
  budget.Allow(std::chrono::seconds(30));
  EXPECT_EQ(budget.Check(), StopReason::kDeadline);
  budget.Allow(std::chrono::seconds(0));  // none
  EXPECT_EQ(budget.Check(), StopReason::kNone);
}

TEST(RequestBudgetTest, TheClientGoingComesFirstAndANewRequestForgetsIt) {
  RequestBudget budget;
  budget.Begin(CoarseNowNs() - 31'000'000'000);
  budget.Allow(std::chrono::seconds(30));
  std::thread([&] { budget.MarkGone(); }).join();
  EXPECT_TRUE(budget.Gone());
  EXPECT_EQ(budget.Check(), StopReason::kClientGone);
  budget.Begin(CoarseNowNs());
  EXPECT_FALSE(budget.Gone());
  EXPECT_EQ(budget.Check(), StopReason::kNone);
}

TEST(RequestBudgetTest, AWatchedSocketShowsItsPeersCloseAfterAWhile) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  RequestBudget budget;
  budget.Begin(CoarseNowNs());
  budget.WatchSocket(pair[0]);
  // Bytes waiting are a client that is there; they are not taken.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  std::this_thread::sleep_for(RequestBudget::kSocketLookEvery + std::chrono::milliseconds(20));
  EXPECT_EQ(budget.Check(), StopReason::kNone);
  char byte = 0;
  ASSERT_EQ(::read(pair[0], &byte, 1), 1);
  ::close(pair[1]);
  // Looked at no more often than kSocketLookEvery: the close shows on the first look after it.
  EXPECT_EQ(budget.Check(), StopReason::kNone);
  std::this_thread::sleep_for(RequestBudget::kSocketLookEvery + std::chrono::milliseconds(20));
  EXPECT_EQ(budget.Check(), StopReason::kClientGone);
  EXPECT_TRUE(budget.Gone());
  ::close(pair[0]);
}

}  // namespace
}  // namespace pellith
