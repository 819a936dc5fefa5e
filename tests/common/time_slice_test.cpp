#include "common/time_slice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pellith {
namespace {

int NiceOfThisThread() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(RequestTimeSlice, TheAskingThreadGetsItAndKeepsItsNiceValue) {
  const auto before = TimeSliceOfThisThread();
  ASSERT_TRUE(before.has_value());
  // Kernels before 6.12 keep no slice of their own for ordinary threads and report none; since
  // 6.12 every thread reports one (the default about 3 ms).
  if (*before == std::chrono::nanoseconds(0)) GTEST_SKIP() << "this kernel keeps no per-thread slice";
  std::optional<std::chrono::nanoseconds> mine;
  bool taken = false;
  int nice = 0;
  std::thread([&] {
    // An operator's nice value (raised here: lowering needs privileges) survives the request.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), NiceOfThisThread() + 3), 0);
    const int expected = NiceOfThisThread();
    taken = RequestTimeSlice(std::chrono::microseconds(100));
    mine = TimeSliceOfThisThread();
    nice = NiceOfThisThread() - expected;
  }).join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(nice, 0) << "the nice value changed";
  EXPECT_EQ(TimeSliceOfThisThread(), before) << "another thread's slice changed";
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(*mine, std::chrono::microseconds(100));
}

}  // namespace
}  // namespace pellith
