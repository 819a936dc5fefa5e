// The descriptors a server keeps for itself and the connection limit they leave.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "http/descriptor_reserve.h"

namespace pellith::http {
namespace {

TEST(DescriptorReserveTest, KeepsTheFixedPartTheAdminConnectionsAndEachThreadsShare) {
  // 64 fixed, 32 admin connections, 3 per I/O thread, 2 per store thread (workers and the health
  // checker's).
  EXPECT_EQ(ReservedDescriptors(1, 1), 64u + 32u + 3u + 4u);
  EXPECT_EQ(ReservedDescriptors(8, 75), 64u + 32u + 24u + 152u);
}

TEST(DescriptorReserveTest, TheLimitIsWhatTheOpenFilesLeaveAndAtLeastOne) {
  EXPECT_EQ(ConnectionsWithin(1024, 272), 752u);
  EXPECT_EQ(ConnectionsWithin(272, 272), 1u);
  EXPECT_EQ(ConnectionsWithin(100, 272), 1u);
}

TEST(DescriptorReserveTest, ReadsTheSoftOpenFilesLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_cur > 900 ? 900 : before.rlim_cur;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto seen = OpenFilesLimit();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(seen, lowered.rlim_cur);
}

}  // namespace
}  // namespace pellith::http
