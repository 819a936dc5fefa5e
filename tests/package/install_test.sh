#!/usr/bin/env bash
# Checks a built pellith-decision-agent .deb (tools/package.sh makes it): its name, fields and
# runtime-only dependencies; its files unpacked into a scratch root (the binaries in /usr/bin, the
# unit, the settings as a conffile); the service and the generator run from that root (--version,
# --help, a real bundle); and the maintainer scripts' steps, run against stand-ins of the commands
# they call, so the host is left as it was.
set -euo pipefail
deb=${1:?usage: install_test.sh PACKAGE.deb}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
version=$(sed -n 's/^project(pellith_decision_agent VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellith-package.XXXXXX")
service_pid=
cleanup() {
  [[ -z $service_pid ]] || kill "$service_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts a failure
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

# The package and its fields.
check "file name" test "$(basename "$deb")" = "pellith-decision-agent_${version}_${arch}.deb"
check "Package field" test "$(dpkg-deb -f "$deb" Package)" = pellith-decision-agent
check "Version field" test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
check "no development package among the dependencies" bash -c '! grep -qE -- "-dev\b|build-essential|clang|cmake" <<<"$1"' _ "$depends"
for lib in adduser libnats libsqlite3-0 libpq5 libfmt libssl3 libstdc++6; do
  check "depends on $lib" grep -q "$lib" <<<"$depends"
done
changelog_version=$(zcat <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/pellith-decision-agent/changelog.gz) |
  sed -n '1s/^pellith-decision-agent (\([^)]*\)).*/\1/p')
check "the changelog's version is the package's" test "$changelog_version" = "$version"

# Unpacked into a scratch root.
tree=$scratch/root
dpkg-deb -x "$deb" "$tree"
dpkg-deb -e "$deb" "$scratch/control"
binaries=(usr/bin/pellith-decision-agent usr/bin/pellith-gen-db)
# The PostgreSQL copier, where the tree builds it.
grep -q 'add_executable(pellith-copy-db' "$root/CMakeLists.txt" && binaries+=(usr/bin/pellith-copy-db)
for f in "${binaries[@]}"; do
  check "$f is an executable" test -x "$tree/$f"
done
unit=$tree/lib/systemd/system/pellith-decision-agent.service
check "the unit is there" test -f "$unit"
check "the unit starts /usr/bin/pellith-decision-agent" grep -qx 'ExecStart=/usr/bin/pellith-decision-agent' "$unit"
check "the unit is Type=notify with a watchdog" bash -c 'grep -qx Type=notify "$1" && grep -q "^WatchdogSec=" "$1"' _ "$unit"
check "the unit reads the packaged settings" grep -qx 'EnvironmentFile=/etc/pellith/pellith-decision-agent.env' "$unit"
check "the settings are there" test -f "$tree/etc/pellith/pellith-decision-agent.env"
check "the settings are a conffile" grep -qx /etc/pellith/pellith-decision-agent.env "$scratch/control/conffiles"
check "every file of /etc is a conffile" test "$(cd "$tree" && find etc -type f | sed 's|^|/|' | sort)" = \
  "$(sort "$scratch/control/conffiles")"
check "copyright" test -f "$tree/usr/share/doc/pellith-decision-agent/copyright"
check "alert rules and dashboard" test -f "$tree/usr/share/pellith-decision-agent/alerts.yml" -a \
  -f "$tree/usr/share/pellith-decision-agent/pellith-decision-agent.json"
check "the package enables no unit (no .wants links)" \
  bash -c '! find "$1" -path "*wants*" | grep -q .' _ "$tree"
check "the scripts enable or start nothing" bash -c '! grep -qE "systemctl|deb-systemd|invoke-rc.d" "$1"/postinst "$1"/postrm' _ "$scratch/control"

# Run from the scratch root.
check "--version" test "$("$tree/usr/bin/pellith-decision-agent" --version | cut -d' ' -f1-2)" = \
  "pellith-decision-agent $version"
check "--help" bash -c '"$1" --help | grep -q TAMBERLO_NATS_CA_FILE' _ "$tree/usr/bin/pellith-decision-agent"
check "the generator" "$tree/usr/bin/pellith-gen-db" --shape demo --out "$scratch/demo.db"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PELLITH_DB_PATH=$scratch/demo.db PELLITH_BIND=127.0.0.1 PELLITH_PORT=$port TAMBERLO_NATS_URL=nats://127.0.0.1:1 \
  "$tree/usr/bin/pellith-decision-agent" >"$scratch/out.txt" 2>"$scratch/err.txt" &
service_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/tamberlo/operations" && break
  sleep 0.1
done
bundle=$(curl -s "http://127.0.0.1:$port/decision/bundle" -d '{"start_id":"dr-000001","max_hops":1,"top_k":3}')
check "a bundle from the packaged service" grep -q '"bundle_id":"bundle:dr-000001"' <<<"$bundle"
kill "$service_pid"
wait "$service_pid" || true
service_pid=

# The maintainer scripts, against stand-ins that record their calls.
stubs=$scratch/stubs
mkdir -p "$stubs"
for cmd in adduser install chgrp chmod rmdir; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$scratch" >"$stubs/$cmd"
  chmod +x "$stubs/$cmd"
done
printf '#!/bin/sh\n[ -n "$PELLITH_TEST_USER_EXISTS" ]\n' >"$stubs/getent"
chmod +x "$stubs/getent"
PATH=$stubs:$PATH sh "$scratch/control/postinst" configure
check "postinst makes the system user" grep -q \
  '^adduser --system --group --quiet --home /var/lib/pellith --no-create-home --shell /usr/sbin/nologin' "$scratch/calls"
check "postinst gives the settings to the group, not the world" bash -c \
  'grep -qx "chgrp pellith /etc/pellith /etc/pellith/pellith-decision-agent.env" "$1" &&
   grep -qx "chmod o-rwx /etc/pellith/pellith-decision-agent.env" "$1"' _ "$scratch/calls"
rm -f "$scratch/calls"
PELLITH_TEST_USER_EXISTS=1 PATH=$stubs:$PATH sh "$scratch/control/postinst" configure "$version"
check "an upgrade makes no second user" bash -c '! grep -q ^adduser "$1"' _ "$scratch/calls"
rm -f "$scratch/calls"
PATH=$stubs:$PATH sh "$scratch/control/postrm" purge
check "a purge keeps the user and the database" bash -c '! grep -qE "deluser|userdel|rm " "$1" 2>/dev/null' _ "$scratch/calls"

if ((failures)); then
  echo "$failures package checks failed" >&2
  exit 1
fi
echo "package checks passed"
