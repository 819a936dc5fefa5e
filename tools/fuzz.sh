#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang 16 (ASan + UBSan) and runs each one for a
# bounded time. Each target starts from a copy of its committed corpus under tests/fuzz/corpus, so
# runs never change the repository. Exits non-zero when any target finds a crash, a leak, a hang or
# a failed check; the offending inputs are kept and their paths printed.
#
#   tools/fuzz.sh [seconds per target]     (default 12; FUZZ_SECONDS works too)
#   FUZZ_TARGETS="json_writer canonical_path" tools/fuzz.sh   to run only some targets
#   JOBS=N for the build's parallelism (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-12}}
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number, got '$jobs'" >&2; exit 2; }
build="$root/build/fuzz"
cxx=${FUZZ_CXX:-clang++-16}

targets=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

# -O1 with line tables only, as is usual for fuzzing builds: quick to compile, stacks with lines.
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DPELLITH_FUZZ=ON -DPELLITH_BUILD_TESTS=OFF \
  -DPELLITH_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellith-fuzz.XXXXXX")
# The sanitizers find llvm-symbolizer on PATH for readable stacks.
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for t in "${targets[@]}"; do
  corpus="$work/$t/corpus"
  artifacts="$work/$t/artifacts"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d "$root/tests/fuzz/corpus/$t" ]]; then
    cp -R "$root/tests/fuzz/corpus/$t"/. "$corpus"/
  fi
  log="$work/$t/log"
  rc=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 || true)
  if ((rc != 0)); then
    failed+=("$t")
    echo "fuzz_$t: FAILED (exit $rc) after ${runs:-?} runs; log $log"
    grep -E 'check failed|detail:|ERROR:|SUMMARY:|runtime error' "$log" | head -20 || true
    for a in "$artifacts"/*; do
      if [[ -e "$a" ]]; then echo "  input: $a ($(wc -c <"$a") bytes)"; fi
    done
  else
    echo "fuzz_$t: ok, ${runs:-?} runs in ${seconds}s (${speed:-?} exec/s, $cov)"
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]} (inputs and logs kept in $work)"
  exit 1
fi
rm -rf "$work"
echo "fuzzing: ${#targets[@]} targets, no problem found"
