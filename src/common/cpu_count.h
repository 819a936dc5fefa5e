#pragma once

namespace pellith {

// The CPUs this thread may run on (its affinity mask, which taskset, systemd's CPUAffinity= and a
// container's cpuset all narrow), at least 1; the online CPUs when the mask cannot be read.
// CPU time quotas (cgroup cpu.max) are not counted: they limit time, not where threads run.
unsigned UsableCpuCount();

}  // namespace pellith
