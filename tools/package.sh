#!/usr/bin/env bash
# Builds the Debian package: a Release build in build/package (or $1) configured for /usr, then
# `cpack -G DEB`, then lintian, which must report no error. Prints the path of the .deb last.
# JOBS=N sets the parallelism of the build (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/package}
jobs=${JOBS:-$(nproc)}

# Debian's usual hardening on top of the Release flags: fortified libc calls, bind-now and RELRO.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELLITH_BUILD_TESTS=OFF -DPELLITH_BUILD_BENCH=OFF \
  -DPELLITH_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr -DPELLITH_SYSTEMD_UNIT_DIR=/lib/systemd/system \
  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" >/dev/null
cmake --build "$build" -j"$jobs"
rm -f "$build"/pellith-decision-agent_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/pellith-decision-agent_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "cpack made no single package in $build" >&2; exit 1; }
deb=${debs[0]}

# Errors fail the build; warnings and notes are shown. Running as root needs lintian's consent.
lintian_args=(--fail-on error --display-info)
[[ $(id -u) -ne 0 ]] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb" >&2
echo "$deb"
