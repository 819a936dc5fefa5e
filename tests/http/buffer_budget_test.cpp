// The budget for buffered request bytes on its own: bytes are taken while there are some, waiters
// are granted in the order they came once bytes come back, a waiter that leaves lets the next one
// in, bytes a departed waiter cannot take stay with the budget; and the bytes a read may make a
// request hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "http/buffer_budget.h"

namespace pellith::http {
namespace {

// Notes what it was granted; `accept` false plays a connection that is going away.
class NotingWaiter final : public BufferBudget::Waiter {
 public:
  explicit NotingWaiter(std::vector<int>& order, int name, bool accept = true)
      : order_(order), name_(name), accept_(accept) {}
  bool BytesGranted(std::uint64_t bytes) override {
    if (!accept_) return false;
    granted += bytes;
    order_.push_back(name_);
    return true;
  }
  std::uint64_t granted = 0;

 private:
  std::vector<int>& order_;
  int name_;
  bool accept_;
};

TEST(BufferBudgetTest, TakesWhileItHasBytesThenQueuesAndGrantsInOrder) {
  std::vector<int> order;
  BufferBudget budget(100);
  NotingWaiter a(order, 1), b(order, 2), c(order, 3);
  EXPECT_TRUE(budget.TakeOrWait(60, a));
  EXPECT_FALSE(budget.TakeOrWait(50, b));
  // Room for 40 remains, but b waits first: c queues behind it.
  EXPECT_FALSE(budget.TakeOrWait(10, c));
  EXPECT_EQ(budget.Held(), 60u);
  budget.Give(60);
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_EQ(b.granted, 50u);
  EXPECT_EQ(c.granted, 10u);
  EXPECT_EQ(budget.Held(), 60u);
  budget.Give(50);
  budget.Give(10);
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(BufferBudgetTest, AWaiterThatLeavesTheHeadOfTheLineLetsTheNextIn) {
  std::vector<int> order;
  BufferBudget budget(100);
  NotingWaiter a(order, 1), big(order, 2), small(order, 3);
  EXPECT_TRUE(budget.TakeOrWait(80, a));
  EXPECT_FALSE(budget.TakeOrWait(90, big));
  EXPECT_FALSE(budget.TakeOrWait(20, small));
  budget.Cancel(big);
  EXPECT_EQ(order, std::vector<int>{3});
  budget.Cancel(big);  // no longer in line: nothing happens
  EXPECT_EQ(budget.Held(), 100u);
}

TEST(BufferBudgetTest, BytesADepartingWaiterCannotTakeStayWithTheBudget) {
  std::vector<int> order;
  BufferBudget budget(100);
  NotingWaiter a(order, 1), gone(order, 2, false), next(order, 3);
  EXPECT_TRUE(budget.TakeOrWait(100, a));
  EXPECT_FALSE(budget.TakeOrWait(70, gone));
  EXPECT_FALSE(budget.TakeOrWait(30, next));
  budget.Give(100);
  EXPECT_EQ(order, std::vector<int>{3});
  EXPECT_EQ(budget.Held(), 30u);
}

TEST(BufferBudgetTest, ARequestAsksForNoMoreThanTheWholeBudget) {
  BufferBudget budget(1000);
  EXPECT_EQ(budget.Asked(0, 400), 400u);
  EXPECT_EQ(budget.Asked(800, 400), 200u);
  EXPECT_EQ(budget.Asked(1000, 400), 0u);
  // More given back than was taken never makes room past the limit.
  budget.Give(500);
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(RequestBytesAfterReadTest, AKnownBodyCountsWholeBeforeItsFirstByte) {
  const RequestHeld head{.bufferSize = 0,
                         .bufferCapacity = 512,
                         .bodySize = 0,
                         .bodyCapacity = 0,
                         .headerBytes = 100,
                         .headerDone = true,
                         .contentLength = 512u << 10};
  EXPECT_EQ(RequestBytesAfterRead(head, 512, 1u << 20), 512u + 100u + (512u << 10));
  // Past the reservation made at once, the body grows by doubling: up to twice its length.
  RequestHeld large = head;
  large.contentLength = 4u << 20;
  EXPECT_EQ(RequestBytesAfterRead(large, 512, 1u << 20), 512u + 100u + (8u << 20));
}

TEST(RequestBytesAfterReadTest, AHeadCountsItsBufferAndItsCopies) {
  const RequestHeld partial{
      .bufferSize = 300, .bufferCapacity = 512, .headerBytes = 0, .headerDone = false, .contentLength = std::nullopt};
  // 300 + 200 fit in the buffer; the head's bytes count again as the fields copied from them.
  EXPECT_EQ(RequestBytesAfterRead(partial, 200, 1u << 20), 512u + 500u);
  // A read past the capacity doubles the buffer.
  EXPECT_EQ(RequestBytesAfterRead(partial, 400, 1u << 20), 700u + 700u);
}

TEST(RequestBytesAfterReadTest, ABodyOfUnknownLengthGrowsByDoubling) {
  const RequestHeld chunked{.bufferSize = 0,
                            .bufferCapacity = 1024,
                            .bodySize = 900,
                            .bodyCapacity = 1000,
                            .headerBytes = 80,
                            .headerDone = true,
                            .contentLength = std::nullopt};
  EXPECT_EQ(RequestBytesAfterRead(chunked, 50, 1u << 20), 1024u + 80u + 1000u);
  EXPECT_EQ(RequestBytesAfterRead(chunked, 500, 1u << 20), 1024u + 80u + 2000u);
}

}  // namespace
}  // namespace pellith::http
