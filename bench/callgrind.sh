#!/usr/bin/env bash
# User-space instructions per bundle request, counted exactly by callgrind: deterministic where wall
# and CPU times on a shared machine are not, so two builds can be compared on one run each.
#
# The service runs under valgrind with instrumentation off; after the warm-up requests it is switched
# on, the measured requests are sent one after another on one kept-alive connection, the counts are
# dumped and the service is stopped. Instructions per request count every thread of the service.
#
#   bench/callgrind.sh SERVICE_BIN DB STARTS MAX_HOPS TOP_K [REQUESTS [WARMUP]]
#
# Prints "instructions/request N" and the 25 functions with the most instructions of their own; the
# raw output stays in bench/out/callgrind/. Everything listens on 127.0.0.1 only. The bus is
# unreachable unless CALLGRIND_BUS=connected, which starts a nats-server for the run.
set -euo pipefail

[ $# -ge 5 ] || {
  sed -n '2,12p' "$0" >&2
  exit 2
}
bin=$1 db=$2 starts=$3 hops=$4 topk=$5 requests=${6:-400} warmup=${7:-50}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/bench/out/callgrind"
mkdir -p "$out"
tag="$(basename "$bin")-$(basename "$db" .db)-h$hops-k$topk-$$"

free_port() {
  local p used
  used=$(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u)
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    grep -qx "$(printf '%04X' "$p")" <<<"$used" || {
      echo "$p"
      return
    }
  done
  exit 1
}
port=$(free_port)
bus_port=$(free_port)
# CALLGRIND_BUS=connected: a nats-server on the bus port (stopped with the service), so that the
# five status messages of each request are published and counted too.
nats_pid=""
if [ "${CALLGRIND_BUS:-unreachable}" = connected ]; then
  nats-server -a 127.0.0.1 -p "$bus_port" -l "$out/$tag.nats.log" &
  nats_pid=$!
  for _ in $(seq 100); do
    (: <"/dev/tcp/127.0.0.1/$bus_port") 2>/dev/null && break
    sleep 0.05
  done
  tag="$tag-connected"
fi

PELLITH_DB_PATH=$db PELLITH_PORT=$port TAMBERLO_NATS_URL=nats://127.0.0.1:$bus_port \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/$tag.out" "$bin" \
  >"$out/$tag.stdout" 2>"$out/$tag.stderr" &
pid=$!
stop_all() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -n "$nats_pid" ]; then
    kill "$nats_pid" 2>/dev/null || true
    wait "$nats_pid" 2>/dev/null || true
  fi
}
trap stop_all EXIT

for _ in $(seq 600); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/tamberlo/metrics" && break
  kill -0 "$pid" 2>/dev/null || {
    cat "$out/$tag.stderr" >&2
    exit 1
  }
  sleep 0.1
done

# Sends `count` bundle requests on one connection, cycling through the start ids from `offset`.
send() { # count offset
  python3 - "$port" "$starts" "$hops" "$topk" "$1" "$2" <<'EOF'
import http.client, json, sys
port, starts, hops, topk, count, offset = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
ids = [l.strip() for l in open(starts) if l.strip()]
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=600)
for i in range(count):
    body = json.dumps({"start_id": ids[(offset + i) % len(ids)], "query": "benchmark", "role": "architect",
                       "max_hops": hops, "top_k": topk})
    conn.request("POST", "/decision/bundle", body, {"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"status {r.status}")
EOF
}

send "$warmup" 0
callgrind_control -i on "$pid" >/dev/null
send "$requests" "$warmup"
callgrind_control -d "$pid" >/dev/null
callgrind_control -i off "$pid" >/dev/null
stop_all
trap - EXIT

# The dump taken on request is the first part; the file without a suffix holds what followed it.
dump="$out/$tag.out.1"
total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ && !done { gsub(",", "", $1); print $1; done = 1 }')
echo "dump $dump"
echo "requests $requests"
echo "instructions/request $((total / requests))"
callgrind_annotate "$dump" 2>/dev/null | awk '/^Ir +file:function/ { on = 1; n = 0 } on && n++ >= 2 && n <= 27'
