#pragma once

// What the tests of the service's time limits, stops and log share: the service with its admin
// listener, a figure from /metrics, the CPU time a process has used, an unindexed deep graph, and
// the figure lines of docs/reliability.md.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "e2e/service_fixture.h"

namespace pellith::test {

// The service with PELLITH_ADMIN_ADDR on a free loopback port (`adminPort` receives it), once both
// ports accept; a port taken meanwhile is retried on a new one.
Result<ServiceProcess> StartWithAdmin(ServiceProcess::Options options, std::uint16_t& adminPort);

// The value of the sample whose line in GET /metrics starts with `sample` (name and labels as the
// service writes them, e.g. pellith_http_timeouts_total{phase="idle"}); nullopt when there is none.
std::optional<double> AdminMetric(std::uint16_t adminPort, std::string_view sample);

// User and system CPU time `pid` has used so far, in seconds.
double CpuSeconds(pid_t pid);

// A dag of `decisions` decisions, three ancestors each, without the edge index: every ancestor
// lookup scans the edges, so a deep walk from dr-000001 runs for seconds (6 s at 60,000 decisions
// and max_hops 8, on the Release build).
Status GenerateUnindexedDag(const std::string& path, int decisions);

// Prints one figure line, "RELIABILITY test=<test> <figures>", for docs/reliability.md.
void PrintFigures(std::string_view test, std::string_view figures);

// Milliseconds of a duration, for figure lines.
inline long long Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace pellith::test
