/*
 * Pins the exact pop order of the reference heap, including ties, where the order follows from the
 * sift steps and not from the order of the pushes. Most tests push items by id and priority, then
 * drain the heap and compare the ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/priority_queue.h"

namespace pellith {
namespace {

using test::PriorityQueue;
using test::ScoredItem;

ScoredItem Item(std::string id, double priority) {
  ScoredItem x;
  x.summary.ID = std::move(id);
  x.priority = priority;
  return x;
}

// Empties the heap, and checks on the way that each popped item has lost its place.
std::vector<std::string> Drain(PriorityQueue& heap) {
  std::vector<std::string> ids;
  while (heap.Len() > 0) {
    ScoredItem x = heap.Pop();
    EXPECT_EQ(x.index, -1) << x.summary.ID;
    ids.push_back(std::move(x.summary.ID));
  }
  return ids;
}

TEST(PriorityQueueTest, PopOrderFollowsTheSiftRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> pushes;
    std::vector<std::string> pops;
  };
  // With four equal items, popping A moves the last entry, D, to the top. Equal children do not
  // displace it, so D comes next, then C in the same way, then B.
  const std::vector<Case> cases = {
      {"four equal", {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}}, {"A", "D", "C", "B"}},
      {"six equal", {{"S", 1}, {"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 1}}, {"S", "E", "D", "C", "B", "A"}},
      {"walk layers",
       {{"S", 0.6}, {"A", 0.45}, {"B", 0.45}, {"C", 0.45}, {"D", 0.3}, {"E", 0.3}},
       {"S", "A", "C", "B", "E", "D"}},
      {"mixed ties", {{"a", 1}, {"b", 3}, {"c", 2}, {"d", 3}, {"e", 1}, {"f", 2}}, {"b", "d", "f", "c", "a", "e"}},
      {"ascending", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, {"d", "c", "b", "a"}},
      {"one", {{"a", 1}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriorityQueue heap;
    for (const auto& [id, priority] : c.pushes) heap.Push(Item(id, priority));
    EXPECT_EQ(heap.Len(), c.pushes.size());
    EXPECT_EQ(Drain(heap), c.pops);
  }
}

TEST(PriorityQueueTest, LessIsStrictlyGreaterPriority) {
  PriorityQueue heap;
  heap.Push(Item("a", 2));
  heap.Push(Item("b", 2));
  heap.Push(Item("c", 1));
  // The pushes cause no exchange here, so places 0, 1 and 2 hold a, b and c.
  EXPECT_FALSE(heap.Less(0, 1));
  EXPECT_FALSE(heap.Less(1, 0));
  EXPECT_TRUE(heap.Less(0, 2));
  EXPECT_FALSE(heap.Less(2, 0));
}

TEST(PriorityQueueTest, SwapAndPopKeepItemsWhole) {
  PriorityQueue heap;
  heap.Push(Item("low", 1));
  heap.Push(Item("high", 5));  // sifts up to the top
  heap.Swap(0, 1);             // breaks the heap on purpose: "low" is on top
  // Pop exchanges the top with the last place before removing it, so "low" leaves and "high" is
  // back on top.
  ScoredItem top = heap.Pop();
  EXPECT_EQ(top.summary.ID, "low");
  EXPECT_EQ(top.priority, 1);
  top = heap.Pop();
  EXPECT_EQ(top.summary.ID, "high");
  EXPECT_EQ(top.priority, 5);
  EXPECT_EQ(heap.Len(), 0u);
}

TEST(PriorityQueueTest, InterleavedPushesAndPops) {
  PriorityQueue heap;
  heap.Reserve(4);
  heap.Push(Item("a", 1));
  heap.Push(Item("b", 3));
  EXPECT_EQ(heap.Pop().summary.ID, "b");
  // After a pop, places and slots no longer match: c enters at place 1 but in slot 2.
  heap.Push(Item("c", 2));
  heap.Push(Item("d", 0));
  EXPECT_EQ(heap.Pop().summary.ID, "c");
  heap.Push(Item("e", 5));
  EXPECT_EQ(Drain(heap), (std::vector<std::string>{"e", "a", "d"}));
}

}  // namespace
}  // namespace pellith
