#!/usr/bin/env bash
# Checks every C++ file of the tree against the project's naming scheme (clang-tidy with
# .clang-tidy) and layout (clang-format with .clang-format). Exits non-zero on any finding.
#
#   tools/lint.sh          JOBS=N for the parallelism (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number, got '$jobs'" >&2; exit 2; }
build="$root/build/lint"

# clang-tidy reads the compile commands of a clang configuration with every target enabled, so the
# fuzz targets and the reliability tests are checked too; nothing is built.
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug -DPELLITH_FUZZ=ON \
  -DPELLITH_RELIABILITY=ON >/dev/null

cd "$root"
mapfile -t sources < <(git ls-files '*.cpp')
mapfile -t all < <(git ls-files '*.cpp' '*.h')

status=0
echo "clang-tidy: ${#sources[@]} translation units"
printf '%s\0' "${sources[@]}" | xargs -0 -P"$jobs" -n4 clang-tidy-16 -p "$build" --quiet 2>/dev/null || status=1
echo "clang-format: ${#all[@]} files"
clang-format --dry-run -Werror "${all[@]}" || status=1
if ((status)); then
  echo "lint: findings above"
  exit 1
fi
echo "lint: clean"
