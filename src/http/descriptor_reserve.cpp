/*
 * Works out how many connections the main listener may hold: the open-files limit, less a reserve
 * that grows with the thread counts.
 */
#include "http/descriptor_reserve.h"

#include <sys/resource.h>

namespace pellith::http {

namespace {

constexpr std::size_t kFixedDescriptors = 64;
constexpr std::size_t kPerIoThread = 3;
constexpr std::size_t kPerStoreThread = 2;
// What an unlimited (or unreadable) open-files limit counts as: the kernel's usual ceiling.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 20;

}  // namespace

std::size_t ReservedDescriptors(unsigned ioThreads, std::size_t workerThreads) {
  // With 4 I/O threads and 8 workers: 64 + 32 + 3 * 4 + 2 * (8 + 1) = 126.
  return kFixedDescriptors + kMaxAdminConnections + kPerIoThread * ioThreads + kPerStoreThread * (workerThreads + 1);
}

std::size_t ConnectionsWithin(std::uint64_t openFiles, std::size_t reserved) {
  // Checked before subtracting: the unsigned difference would wrap round to a huge limit.
  if (openFiles <= reserved) return 1;
  return static_cast<std::size_t>(openFiles - reserved);
}

std::uint64_t OpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return limit.rlim_cur;
}

}  // namespace pellith::http
