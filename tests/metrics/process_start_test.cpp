/*
 * Checks the reported process start time against the system clock: within the last 24 hours, not
 * after now, and equal on a second call.
 */
#include "metrics/process_start.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pellith::metrics {
namespace {

TEST(ProcessStartTest, IsInThePastAndStable) {
  const double start = ProcessStartTimeSeconds();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(start, now - 24 * 3600.0);
  EXPECT_LE(start, now);
  EXPECT_EQ(ProcessStartTimeSeconds(), start);
}

}  // namespace
}  // namespace pellith::metrics
