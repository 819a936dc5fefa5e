#!/usr/bin/env bash
# Installs every Debian package the build, the service, the tests and the benchmarks need.
# Safe to run more than once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libboost-dev libfmt-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev
  libnats-dev nats-server
  libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-format clang-tidy-16
  wrk nginx-light procps iproute2 curl
  python3 python3-prometheus-client python3-cryptography openssl
  prometheus
  lintian fakeroot
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
