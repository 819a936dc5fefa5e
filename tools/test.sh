#!/usr/bin/env bash
# Sets up the machine, checks names and layout (tools/lint.sh), builds everything and runs the whole
# test suite. Then, unless PELLITH_QUICK_TEST=1: the Debian package with its checks
# (tools/package.sh, tests/package/install_test.sh), the whole suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and a short run of
# every fuzz target (tools/fuzz.sh). JOBS=N sets the parallelism of the builds and of ctest (default: all
# cores); lint.sh and fuzz.sh get the same.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number, got '$jobs'" >&2; exit 2; }
export JOBS=$jobs

stage() { echo "=== $* ($(date +%T))"; }

"$root/tools/setup.sh"

stage "lint: naming scheme and layout"
"$root/tools/lint.sh"

stage "build and tests"
cmake -S "$root" -B "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/test" -j"$jobs"
(cd "$root/build/test" && ctest --output-on-failure -j"$jobs")

if [[ "${PELLITH_QUICK_TEST:-0}" == 1 ]]; then
  exit 0
fi

# The Debian package: a Release build for /usr, cpack, lintian (no error allowed), then its checks
# from a scratch root (tests/package/install_test.sh).
stage "Debian package: build, lintian, checks from a scratch root"
deb=$("$root/tools/package.sh" "$root/build/package" | tail -n 1)
"$root/tests/package/install_test.sh" "$deb"

# Sanitizer builds: -O1 with line tables only compiles several times faster than -O2 -g and still
# gives file:line stacks; without NDEBUG the asserts are on as well.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DPELLITH_BUILD_BENCH=OFF)

# Every instrumented process writes its reports to files here, the service binaries that the
# end-to-end tests start included, so a fault in a child fails the run even where its test does
# not look at how the child ended.
reports=$(mktemp -d "${TMPDIR:-/tmp}/pellith-sanitizers.XXXXXX")
fail_on_reports() {
  local found=0
  for f in "$reports"/*; do
    [[ -e "$f" ]] || continue
    found=1
    echo "--- sanitizer report $f"
    cat "$f"
  done
  if ((found)); then
    echo "sanitizer reports found ($1); kept in $reports"
    exit 1
  fi
}

stage "AddressSanitizer + UndefinedBehaviorSanitizer: build and all tests"
cmake -S "$root" -B "$root/build/asan" "${sanitized[@]}" -DPELLITH_ASAN=ON >/dev/null
cmake --build "$root/build/asan" -j"$jobs"
(
  cd "$root/build/asan"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  ctest --output-on-failure -j"$jobs"
) || {
  fail_on_reports "ASan/UBSan"
  exit 1
}
fail_on_reports "ASan/UBSan"

# The tests that run many threads against the shared state (suites named *Concurrency*, labelled
# "concurrency" in tests/CMakeLists.txt): the tracker's registry, the HTTP server's connections and
# worker pool, the store's connection pool, the bus with a real nats-server, and the service binary
# under many concurrent connections.
stage "ThreadSanitizer: build and concurrency tests"
cmake -S "$root" -B "$root/build/tsan" "${sanitized[@]}" -DPELLITH_TSAN=ON >/dev/null
cmake --build "$root/build/tsan" -j"$jobs"
tsan_options="second_deadlock_stack=1:log_path=$reports/tsan"
if [[ -f "$root/tests/tsan.supp" ]]; then
  tsan_options+=":suppressions=$root/tests/tsan.supp"
fi
(
  cd "$root/build/tsan"
  export TSAN_OPTIONS="$tsan_options"
  ctest --output-on-failure -j"$jobs" -L concurrency
) || {
  fail_on_reports "TSan"
  exit 1
}
fail_on_reports "TSan"
rm -rf "$reports"

stage "fuzz targets"
"$root/tools/fuzz.sh"
stage "done"
