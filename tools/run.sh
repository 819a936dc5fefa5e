#!/usr/bin/env bash
# Sets up the machine, builds the service in Release and runs it. With PELLITH_DB_PATH unset and no
# ./pellith.db, a small demo decision database is created there first. JOBS=N sets the build's
# parallelism (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number, got '$jobs'" >&2; exit 2; }

"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DPELLITH_BUILD_TESTS=OFF -DPELLITH_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j"$jobs" --target pellith-decision-agent pellith-gen-db

if [ -z "${PELLITH_DB_PATH:-}" ] && [ ! -e ./pellith.db ]; then
  "$root/build/release/pellith-gen-db" --shape demo --out ./pellith.db
fi
exec "$root/build/release/pellith-decision-agent"
