#include "common/time_slice.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace pellith {

namespace {

// The kernel's struct sched_attr (its second version), declared here: glibc has no wrapper for the
// calls, and the kernel's header clashes with <sched.h>.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t utilMin;
  std::uint32_t utilMax;
};
static_assert(sizeof(SchedAttr) == 56);

constexpr std::uint32_t kPolicyNormal = 0;  // SCHED_OTHER
constexpr std::uint32_t kPolicyBatch = 3;   // SCHED_BATCH

std::optional<SchedAttr> AttributesOfThisThread() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return std::nullopt;
  return attr;
}

}  // namespace

bool RequestTimeSlice(std::chrono::microseconds slice) {
  // Read first: sched_setattr sets the policy and the nice value too, and those stay as they are.
  std::optional<SchedAttr> attr = AttributesOfThisThread();
  if (!attr) return false;
  if (attr->policy != kPolicyNormal && attr->policy != kPolicyBatch) return true;  // real-time: not ours to change
  attr->size = sizeof(SchedAttr);
  attr->flags = 0;
  attr->runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  return ::syscall(SYS_sched_setattr, 0, &*attr, 0) == 0;
}

std::optional<std::chrono::nanoseconds> TimeSliceOfThisThread() {
  const std::optional<SchedAttr> attr = AttributesOfThisThread();
  if (!attr) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(attr->runtime));
}

}  // namespace pellith
