#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace pellith::test {

// The CPUs the calling thread may run on, in ascending order (empty when the mask cannot be read).
std::vector<int> AllowedCpus();

// Runs `fn` on a new thread allowed only the first `n` of `cpus` (what a process spawned from it
// inherits) and waits for it; false, without running `fn`, when that affinity cannot be set.
bool RunOnCpus(const std::vector<int>& cpus, std::size_t n, const std::function<void()>& fn);

}  // namespace pellith::test
