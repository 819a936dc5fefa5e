/*
 * Reads and narrows CPU affinity through the Linux scheduler calls, where pid 0 means the calling
 * thread.
 */
#include "support/cpu_affinity.h"

#include <sched.h>

#include <thread>

namespace pellith::test {

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool RunOnCpus(const std::vector<int>& cpus, std::size_t n, const std::function<void()>& fn) {
  if (n == 0 || n > cpus.size()) return false;
  bool ran = false;
  // Affinity belongs to a thread, so using a new one leaves the caller's mask alone; join()
  // completes the write to ran before it is read.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    fn();
    ran = true;
  }).join();
  return ran;
}

}  // namespace pellith::test
