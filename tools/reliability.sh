#!/usr/bin/env bash
# Fault, cluster and soak tests of the PELLITH Decision Agent (tests/reliability): builds in Release,
# runs them against the real service binary, on loopback only, and prints the figures each test
# reports. They take a few minutes and are not part of the ctest suite. See docs/reliability.md.
#
# Settings (environment):
#   RELIABILITY_SOAK_SECONDS         length of the soak (default 60)
#   RELIABILITY_SOAK_CONNECTIONS     keep-alive connections during the soak (default 256)
#   RELIABILITY_SOAK_WARMUP_SECONDS  unmeasured load before the soak (default 5)
#   RELIABILITY_FILTER               gtest filter for a subset, e.g. 'BusFaults.*' (default all)
#   RELIABILITY_SKIP_SETUP=1         skip tools/setup.sh (the packages are already installed)
#   JOBS                             parallelism of the build (default: all cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/reliability"
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number, got '$jobs'" >&2; exit 2; }
note() { echo "reliability: $*" >&2; }

if [ "${RELIABILITY_SKIP_SETUP:-0}" != 1 ]; then
  note "installing packages (tools/setup.sh)"
  "$root/tools/setup.sh" >&2
fi

note "building in Release ($build)"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELLITH_BUILD_TESTS=ON -DPELLITH_BUILD_BENCH=OFF \
  -DPELLITH_RELIABILITY=ON >"$build/cmake.log" 2>&1 || { cat "$build/cmake.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target test_reliability pellith-decision-agent pellith-gen-db \
  >"$build/build.log" 2>&1 || { tail -40 "$build/build.log" >&2; exit 1; }

output="$build/reliability-output.txt"
figures="$build/reliability-figures.txt"
rc=0
"$build/tests/test_reliability" --gtest_filter="${RELIABILITY_FILTER:-*}" 2>&1 | tee "$output" || rc=$?

# One block per test: its result, then its figures one a line.
{
  echo "PELLITH Decision Agent reliability run, $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo -)"
  echo "machine: $(nproc) cores; soak ${RELIABILITY_SOAK_SECONDS:-60}s at ${RELIABILITY_SOAK_CONNECTIONS:-256} connections"
  grep -E '^\[ +(OK|FAILED) +\] [A-Za-z]+\.[A-Za-z0-9_]+ \(' "$output" | sed -E 's/^\[ +([A-Z]+) +\] /\1 /' || true
  echo
  grep '^RELIABILITY ' "$output" | while read -r _ test rest; do
    echo "${test#test=}"
    for kv in $rest; do printf '  %-28s %s\n' "${kv%%=*}" "${kv#*=}"; done
  done
} >"$figures"

echo
echo "=== figures (also in $figures)"
cat "$figures"
exit "$rc"
