#include "http/loop_occupancy.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellith::http {
namespace {

std::vector<std::size_t> PlaceMany(LoopOccupancy& loops, int n) {
  std::vector<std::size_t> placed;
  for (int i = 0; i < n; ++i) placed.push_back(loops.Place());
  return placed;
}

TEST(LoopOccupancy, PlacesOnTheLeastLoadedLoopWithTheAcceptingLoopLast) {
  LoopOccupancy loops(3);
  EXPECT_EQ(PlaceMany(loops, 4), (std::vector<std::size_t>{1, 2, 0, 1}));
  EXPECT_EQ(loops.Connections(1), 2u);
  loops.Leave(2);
  EXPECT_EQ(loops.Connections(2), 0u);
  EXPECT_EQ(loops.Place(), 2u);  // the one that has room again
}

TEST(LoopOccupancy, RunsAloneOnlyAsTheLoopsOnlyConnectionAndNeverOnTheAcceptingLoop) {
  LoopOccupancy loops(3);
  ASSERT_EQ(PlaceMany(loops, 4), (std::vector<std::size_t>{1, 2, 0, 1}));
  EXPECT_FALSE(loops.TryRunAlone(1));  // two connections there
  EXPECT_FALSE(loops.TryRunAlone(0));  // alone, but the listeners accept there
  EXPECT_TRUE(loops.TryRunAlone(2));
  EXPECT_FALSE(loops.TryRunAlone(2));  // busy already
  loops.DoneAlone(2);
  loops.Leave(1);
  EXPECT_TRUE(loops.TryRunAlone(1));  // alone once the other left
  loops.DoneAlone(1);

  LoopOccupancy single(1);
  ASSERT_EQ(single.Place(), 0u);
  EXPECT_FALSE(single.TryRunAlone(0));
}

TEST(LoopOccupancy, NewConnectionsPassABusyLoop) {
  LoopOccupancy loops(3);
  ASSERT_EQ(loops.Place(), 1u);
  ASSERT_TRUE(loops.TryRunAlone(1));
  // Loop 1 holds no more than the others, but loses every tie while busy.
  EXPECT_EQ(PlaceMany(loops, 4), (std::vector<std::size_t>{2, 0, 2, 0}));
  EXPECT_EQ(loops.Connections(1), 1u);
  loops.DoneAlone(1);
  EXPECT_EQ(loops.Place(), 1u);
}

TEST(LoopOccupancy, ABusyLoopTakesNoConnectionEvenWhenEveryOtherHoldsMore) {
  LoopOccupancy loops(2);
  ASSERT_EQ(loops.Place(), 1u);
  ASSERT_TRUE(loops.TryRunAlone(1));
  // Whatever its handler takes, nobody new waits for it: the accepting loop takes them all.
  EXPECT_EQ(PlaceMany(loops, 3), (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(loops.Connections(1), 1u);
  loops.DoneAlone(1);
  EXPECT_EQ(loops.Place(), 1u);  // no longer busy: the fewest again
  EXPECT_FALSE(loops.TryRunAlone(1));
}

}  // namespace
}  // namespace pellith::http
