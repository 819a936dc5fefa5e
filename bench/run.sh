#!/usr/bin/env bash
# End-to-end benchmark of the PELLITH Decision Agent, with its ceilings measured in the same run:
# nginx answering a fixed body (the HTTP ceiling) and store_floor doing the bare SQLite work of each
# request in one read transaction (the store floor). Builds in Release, generates (and caches) the
# databases, starts every process it needs on loopback, pins wrk and the service to separate cores,
# drives the service with wrk, saves the raw rows in bench/out/latest-*.tsv and prints the goal table
# and the detail tables from them (bench/report.py). See bench/README.md.
#
# Settings (environment):
#   BENCH_DURATION        seconds per measured point (default 10; 1..120)
#   BENCH_WARMUP          seconds of unmeasured load before each point (default 1; 0..30)
#   BENCH_SCENARIOS       any of "typical deep metrics isolation scale growth deep-noindex settings"
#                         (default "typical deep metrics isolation scale growth")
#   BENCH_CONNS           connection counts of the typical bundle (default "1 16 64 256")
#   BENCH_BUS             bus modes of the typical bundle (default "unreachable connected")
#   BENCH_DEEP_CONNS      connection counts of the deep walk (default "1 4 16 64")
#   BENCH_METRICS_CONNS   connection counts of metrics and nginx (default "16 64")
#   BENCH_ISOLATION_CONNS typical/metrics connections of the isolation check (default 16)
#   BENCH_ISOLATION_DEEP  deep-walk connections running meanwhile (default 4)
#   BENCH_SCALE_DECISIONS decisions of the scale point's DAG (default 1000000)
#   BENCH_SCALE_CONNS     connection counts of the scale point (default "1 64")
#   BENCH_FLOOR_DURATION  seconds per store floor run (default min(BENCH_DURATION, 5))
#   BENCH_FLOOR_REPEATS   store floor runs per figure; the median is shown (default 3; 1..9)
#   BENCH_FLOOR_THREADS   threads of the many-thread floor (default: the service's cores)
#   BENCH_BRACKET_ROUNDS  rounds of the bracketed 1-connection ratios, each a floor run, a service
#                         point and a floor run again (default 5; 0..9, 0: none)
#   BENCH_GROWTH_HOPS     max_hops of the growth check (default "1 2 3 4 6 8 12 50")
#   BENCH_GROWTH_DURATION seconds per growth point (default min(BENCH_DURATION, 3))
#   BENCH_WRK_CPUS        cores of wrk, a taskset list (default 0-3 on 12 cores or more)
#   BENCH_SERVICE_CPUS    cores of the service, nginx and the floor (default: the rest but one)
#                         Both empty: nothing is pinned.
#   BENCH_NATS_CPUS       cores of the bus-connected points' nats-server (default: every core the
#                         service is not pinned to; empty: unpinned)
#   BENCH_WRK_TIMEOUT     seconds after which wrk counts a request as a timeout (default 30)
#   BENCH_STARTS          start ids per database (default 1000)
#   BENCH_SEED            generator and start id seed (default 42)
#   BENCH_ANCESTORS       --ancestors of pellith-gen-db (default 3)
#   BENCH_SERVICE_BIN     a service binary to measure instead of the one built here (to compare builds)
#   BENCH_SKIP_SETUP=1    skip tools/setup.sh (the packages are already installed)
#   JOBS                  build parallelism (default: all cores)
#
# Map: main, at the bottom, calls these in turn; the sections marked "# ---" below hold them and
# their helpers, in about the same order.
#   read_settings    the settings above, checked and clamped (int_setting; has: a scenario asked for)
#   choose_cores     the cores of wrk, of the service (nginx and the floor too) and of nats-server
#   start_tracking   the temporary directory and the exit trap; the processes section also has
#                    run_tracked, stop_pid, free_port, wait_http and what a process costs (cpu_ticks,
#                    hwm_kib, busy_ticks, elsewhere)
#   setup_and_build  tools/setup.sh, the tools, the Release build
#   make_databases   the databases and start ids the scenarios need (gen_db, pick_starts; cached)
#   init_rows        the raw rows of the run, in the temporary directory
#   run_floors       the store floors of the goal table (floor_point, floor_median)
#   run_settings, run_typical, run_deep, run_metrics, run_isolation, run_scale, run_growth,
#   run_brackets     the scenarios; one load point is start_service (or start_nginx), measure (the
#                    warm-up, then run_wrk with CPU ticks read around it) and stop_service
#   report           saves the rows and the run's facts in bench/out, prints bench/report.py's tables
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench="$root/bench"
out="$bench/out"
build="$root/build/bench"
ncores=$(nproc)

die() {
  echo "bench: $*" >&2
  exit 1
}
note() { echo "bench: $*" >&2; }

# --- settings ------------------------------------------------------------------------------------
# An integer setting within bounds; out-of-range values are clamped, anything else is refused.
int_setting() {
  local name=$1 value=$2 lo=$3 hi=$4
  [[ $value =~ ^[0-9]+$ ]] || die "$name must be a whole number, got '$value'"
  value=$((10#$value))
  if ((value < lo)); then
    note "$name=$value raised to $lo"
    value=$lo
  elif ((value > hi)); then
    note "$name=$value lowered to $hi"
    value=$hi
  fi
  echo "$value"
}
int_list() { # name list lo hi
  local v
  for v in $2; do int_setting "$1" "$v" "$3" "$4" >/dev/null; done
}

read_settings() {
  local b s
  duration=$(int_setting BENCH_DURATION "${BENCH_DURATION:-10}" 1 120)
  warmup=$(int_setting BENCH_WARMUP "${BENCH_WARMUP:-1}" 0 30)
  floor_duration=$(int_setting BENCH_FLOOR_DURATION "${BENCH_FLOOR_DURATION:-$((duration < 5 ? duration : 5))}" 1 120)
  floor_repeats=$(int_setting BENCH_FLOOR_REPEATS "${BENCH_FLOOR_REPEATS:-3}" 1 9)
  bracket_rounds=$(int_setting BENCH_BRACKET_ROUNDS "${BENCH_BRACKET_ROUNDS:-5}" 0 9)
  growth_duration=$(int_setting BENCH_GROWTH_DURATION "${BENCH_GROWTH_DURATION:-$((duration < 3 ? duration : 3))}" 1 120)
  wrk_timeout=$(int_setting BENCH_WRK_TIMEOUT "${BENCH_WRK_TIMEOUT:-30}" 1 600)
  starts_count=$(int_setting BENCH_STARTS "${BENCH_STARTS:-1000}" 1 100000)
  seed=$(int_setting BENCH_SEED "${BENCH_SEED:-42}" 0 2147483647)
  ancestors=$(int_setting BENCH_ANCESTORS "${BENCH_ANCESTORS:-3}" 1 64)
  iso_conns=$(int_setting BENCH_ISOLATION_CONNS "${BENCH_ISOLATION_CONNS:-16}" 1 10000)
  iso_deep=$(int_setting BENCH_ISOLATION_DEEP "${BENCH_ISOLATION_DEEP:-4}" 1 1000)
  scale_decisions=$(int_setting BENCH_SCALE_DECISIONS "${BENCH_SCALE_DECISIONS:-1000000}" 1000 1000000)
  jobs=$(int_setting JOBS "${JOBS:-$ncores}" 1 1024)
  conns_list=${BENCH_CONNS:-"1 16 64 256"}
  deep_conns=${BENCH_DEEP_CONNS:-"1 4 16 64"}
  metrics_conns=${BENCH_METRICS_CONNS:-"16 64"}
  scale_conns=${BENCH_SCALE_CONNS:-"1 64"}
  bus_modes=${BENCH_BUS:-"unreachable connected"}
  scenarios=${BENCH_SCENARIOS:-"typical deep metrics isolation scale growth"}
  growth_hops=${BENCH_GROWTH_HOPS-"1 2 3 4 6 8 12 50"}
  int_list BENCH_CONNS "$conns_list" 1 10000
  int_list BENCH_DEEP_CONNS "$deep_conns" 1 10000
  int_list BENCH_METRICS_CONNS "$metrics_conns" 1 10000
  int_list BENCH_SCALE_CONNS "$scale_conns" 1 10000
  int_list BENCH_GROWTH_HOPS "$growth_hops" 1 1000
  for b in $bus_modes; do [[ $b == unreachable || $b == connected ]] || die "unknown bus mode '$b'"; done
  for s in $scenarios; do
    case $s in
      typical | deep | metrics | isolation | scale | growth | deep-noindex | settings) ;;
      *) die "unknown scenario '$s'" ;;
    esac
  done
}
has() { [[ " $scenarios " == *" $1 "* ]]; }

# --- cores: wrk on a few, the service (and nginx, and the floor) on others --------------------
valid_cpus() { [[ -z $1 || $1 =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]]; }
expand_cpus() { # taskset list -> its cores, one per line
  awk -v l="$1" 'BEGIN { n = split(l, p, ",")
    for (i = 1; i <= n; i++) { if (split(p[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) print c } else print p[i] } }'
}
cpu_count() { expand_cpus "$1" | awk 'END { print NR }'; } # taskset list -> number of cores
other_cpus() { # taskset list -> the machine's other cores, as a taskset list
  expand_cpus "$1" | awk -v n="$ncores" '{ used[$1 + 0] = 1 }
    END { out = ""; for (c = 0; c < n; c++) if (!(c in used)) out = out (out == "" ? "" : ",") c; print out }'
}

# Sets wrk_cpus, svc_cpus, nats_cpus (taskset lists, empty: unpinned), their taskset prefixes
# wrk_pin, svc_pin, nats_pin, the service's core count svc_ncpu and floor_threads.
choose_cores() {
  local wrk_n spare default_wrk_cpus="" default_svc_cpus="" default_nats_cpus=""
  if ((ncores >= 12)); then
    wrk_n=4
  elif ((ncores >= 4)); then
    wrk_n=$((ncores / 4))
  else
    wrk_n=0
  fi
  if ((wrk_n > 0)); then
    spare=$((ncores - wrk_n >= 4 ? 1 : 0)) # one core left to this script, curl and the rest
    default_wrk_cpus="0-$((wrk_n - 1))"
    default_svc_cpus="$wrk_n-$((ncores - 1 - spare))"
  fi
  wrk_cpus=${BENCH_WRK_CPUS-$default_wrk_cpus}
  svc_cpus=${BENCH_SERVICE_CPUS-$default_svc_cpus}
  valid_cpus "$wrk_cpus" || die "BENCH_WRK_CPUS must be a taskset list like 0-3, got '$wrk_cpus'"
  valid_cpus "$svc_cpus" || die "BENCH_SERVICE_CPUS must be a taskset list like 4-13, got '$svc_cpus'"
  wrk_pin=()
  svc_pin=()
  if [ -n "$wrk_cpus" ]; then
    taskset -c "$wrk_cpus" true 2>/dev/null || die "cannot pin to BENCH_WRK_CPUS=$wrk_cpus"
    wrk_pin=(taskset -c "$wrk_cpus")
  fi
  if [ -n "$svc_cpus" ]; then
    taskset -c "$svc_cpus" true 2>/dev/null || die "cannot pin to BENCH_SERVICE_CPUS=$svc_cpus"
    svc_pin=(taskset -c "$svc_cpus")
    svc_ncpu=$(cpu_count "$svc_cpus")
  else
    svc_ncpu=$ncores
  fi
  floor_threads=$(int_setting BENCH_FLOOR_THREADS "${BENCH_FLOOR_THREADS:-$svc_ncpu}" 1 1024)
  # nats-server is kept off the service's cores as wrk is: by default it has every core the service
  # has not (wrk's and the spare one), so the bus-connected points measure what publishing costs the
  # service, not what the server's own work takes from the service's cores.
  [ -n "$svc_cpus" ] && default_nats_cpus=$(other_cpus "$svc_cpus")
  nats_cpus=${BENCH_NATS_CPUS-$default_nats_cpus}
  valid_cpus "$nats_cpus" || die "BENCH_NATS_CPUS must be a taskset list like 0-3,14, got '$nats_cpus'"
  nats_pin=()
  if [ -n "$nats_cpus" ]; then
    taskset -c "$nats_cpus" true 2>/dev/null || die "cannot pin to BENCH_NATS_CPUS=$nats_cpus"
    nats_pin=(taskset -c "$nats_cpus")
  fi
}

# --- processes: every one started here is recorded and stopped by its pid on exit ---------------
tmp=""
pids=()
start_tracking() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellith-bench.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

cleanup() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$tmp"
}

# Runs a command in the background and waits for it, so a signal to this script stops it promptly.
run_tracked() {
  local pid rc=0
  "$@" &
  pid=$!
  pids+=("$pid")
  wait "$pid" || rc=$?
  forget_pid "$pid"
  return "$rc"
}

# A TCP port that no local socket uses right now (read from /proc, so no extra tool is needed).
free_port() {
  local i p used
  used=$(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u)
  for ((i = 0; i < 100; i++)); do
    p=$((20000 + RANDOM % 40000))
    if ! grep -qx "$(printf '%04X' "$p")" <<<"$used"; then
      echo "$p"
      return 0
    fi
  done
  die "no free loopback port found"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits (bounded) until URL answers 200 while PID lives.
wait_http() {
  local url=$1 pid=$2 i
  for ((i = 0; i < 400; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url" 2>/dev/null)" = 200 ] && return 0
    sleep 0.05
  done
  return 1
}

# utime+stime in clock ticks of PID and, when asked, its children that still run (nginx workers).
clk_tck=$(getconf CLK_TCK)
proc_ticks() {
  local stat rest f
  stat=$(<"/proc/$1/stat") || return 1
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  echo $((f[11] + f[12]))
}
tree_pids() {
  echo "$1"
  [ "${2:-}" = tree ] && ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' '
  return 0
}
cpu_ticks() {
  local total=0 p t
  for p in $(tree_pids "$@"); do
    t=$(proc_ticks "$p" 2>/dev/null) && total=$((total + t))
  done
  echo "$total"
}
hwm_kib() {
  local total=0 p k
  for p in $(tree_pids "$@"); do
    k=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null) && total=$((total + ${k:-0}))
  done
  echo "$total"
}

# Busy ticks of the whole machine (user, nice, system, irq, softirq, steal), to tell how much else ran.
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }
# Cores kept busy by everything but the measured process: (machine ticks - own ticks) / seconds.
elsewhere() { # machine-ticks own-ticks seconds
  awk -v m="$1" -v o="$2" -v s="$3" -v hz="$clk_tck" 'BEGIN { if (s > 0) printf "%.1f", (m - o) / hz / s; else print "-" }'
}

# key=value field of a result line.
field() { sed -n "s/.*[ :]$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }

# --- setup and build -----------------------------------------------------------------------------
# Sets nginx_bin, nats_bin, commit_info, service_bin and floor_bin.
setup_and_build() {
  local tool
  if [ "${BENCH_SKIP_SETUP:-0}" != 1 ]; then
    note "installing packages (tools/setup.sh)"
    "$root/tools/setup.sh" >&2
  fi
  for tool in wrk nginx nats-server sqlite3 curl ps taskset python3; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || die "$tool is missing (tools/setup.sh installs it)"
  done
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  nats_bin=$(command -v nats-server || echo /usr/sbin/nats-server)

  note "building in Release ($build, $jobs jobs)"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELLITH_BUILD_TESTS=OFF -DPELLITH_BUILD_BENCH=ON >"$tmp/cmake.log" 2>&1 ||
    { cat "$tmp/cmake.log" >&2; die "cmake configure failed"; }
  cmake --build "$build" -j"$jobs" --target pellith-decision-agent pellith-gen-db store_floor >"$tmp/build.log" 2>&1 ||
    { tail -40 "$tmp/build.log" >&2; die "build failed"; }
  # What was built, as it was when it was built.
  commit_info="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  if git -C "$root" status --porcelain 2>/dev/null | grep -q .; then commit_info+=" (with uncommitted changes)"; fi
  service_bin=${BENCH_SERVICE_BIN:-$build/pellith-decision-agent}
  [ -x "$service_bin" ] || die "BENCH_SERVICE_BIN=$service_bin is not an executable"
  floor_bin="$build/bench/store_floor"
}

# --- databases and start ids (cached in bench/out) ------------------------------------------------
gen_db() { # decisions index|no-index -> path
  local n=$1 idx=$2 name path
  name="dag-$n-s$seed-k$ancestors-$idx.db"
  path="$out/$name"
  if [ ! -s "$path" ]; then
    note "generating $name"
    rm -f "$path.tmp"
    "$build/pellith-gen-db" --out "$path.tmp" --shape dag --decisions "$n" --seed "$seed" --ancestors "$ancestors" \
      "--$idx" --force >&2 || die "pellith-gen-db for $name failed"
    mv "$path.tmp" "$path"
  fi
  local count
  count=$(sqlite3 "$path" "SELECT count(*) FROM decisions") || die "$path is not a decision database"
  [ "$count" = "$n" ] || die "$path holds $count decisions, not $n (delete it to regenerate)"
  # Read once, so every point (floor and service alike) starts from the page cache.
  cat "$path" >/dev/null
  echo "$path"
}

# A fixed sample (with replacement, seeded) of the database's ids, one a line.
pick_starts() { # db -> path
  local db=$1 path="${1%.db}.starts"
  if [ ! -s "$path" ] || [ "$(wc -l <"$path")" != "$starts_count" ]; then
    sqlite3 "$db" "SELECT id FROM decisions ORDER BY rowid" |
      awk -v seed="$seed" -v n="$starts_count" 'BEGIN { srand(seed) } { ids[NR] = $0 }
        END { for (i = 0; i < n; i++) print ids[int(rand() * NR) + 1] }' >"$path.tmp"
    mv "$path.tmp" "$path"
  fi
  echo "$path"
}

# Sets db_10k, db_100k, db_100k_noidx, db_scale and their start id files starts_10k, starts_100k,
# starts_scale, for the scenarios asked for.
db_10k=""
db_100k=""
db_100k_noidx=""
db_scale=""
starts_10k=""
starts_100k=""
starts_scale=""
make_databases() {
  mkdir -p "$out"
  if has typical || has metrics; then
    db_10k=$(gen_db 10000 index)
    starts_10k=$(pick_starts "$db_10k")
  fi
  if has deep || has isolation || has growth || has deep-noindex; then
    db_100k=$(gen_db 100000 index)
    starts_100k=$(pick_starts "$db_100k")
  fi
  if has deep-noindex; then
    db_100k_noidx=$(gen_db 100000 no-index)
    # Both 100k databases come from one seed, so they hold the same graph and take the same start ids.
    [ "$(sqlite3 "$db_100k" 'SELECT count(*) FROM edges')" = "$(sqlite3 "$db_100k_noidx" 'SELECT count(*) FROM edges')" ] ||
      die "$db_100k and $db_100k_noidx differ; delete them to regenerate"
  fi
  if has scale; then
    db_scale=$(gen_db "$scale_decisions" index)
    starts_scale=$(pick_starts "$db_scale")
    # The scale point compares against the 10k figures.
    if [ -z "$db_10k" ]; then
      db_10k=$(gen_db 10000 index)
      starts_10k=$(pick_starts "$db_10k")
    fi
  fi
}

# scenario -> "db starts max_hops top_k"
scenario_db() {
  case $1 in
    typical) echo "$db_10k $starts_10k 3 10" ;;
    deep) echo "$db_100k $starts_100k 50 100" ;;
    deep-noindex) echo "$db_100k_noidx $starts_100k 50 100" ;;
    scale) echo "$db_scale $starts_scale 3 10" ;;
  esac
}

# --- the processes under load ---------------------------------------------------------------------
nats_pid=""
nats_url=""
start_nats() {
  local port
  port=$(free_port)
  "${nats_pin[@]}" "$nats_bin" -a 127.0.0.1 -p "$port" -l "$tmp/nats.log" &
  nats_pid=$!
  pids+=("$nats_pid")
  local i
  for ((i = 0; i < 200; i++)); do
    port_open "$port" && break
    kill -0 "$nats_pid" 2>/dev/null || die "nats-server did not start: $(tail -3 "$tmp/nats.log" 2>/dev/null)"
    sleep 0.05
  done
  port_open "$port" || die "nats-server does not listen on 127.0.0.1:$port"
  nats_url="nats://127.0.0.1:$port"
}

closed_url() { echo "nats://127.0.0.1:$(free_port)"; }

svc_pid=""
svc_port=""
start_service() { # db bus-mode
  local db=$1 bus=$2 url attempt
  if [ "$bus" = connected ]; then
    [ -n "$nats_pid" ] || start_nats
    url=$nats_url
  else
    url=$(closed_url)
  fi
  for ((attempt = 0; attempt < 5; attempt++)); do
    svc_port=$(free_port)
    [ "nats://127.0.0.1:$svc_port" != "$url" ] || continue
    # taskset execs the service, so the pid is the service's own.
    PELLITH_DB_PATH=$db PELLITH_PORT=$svc_port TAMBERLO_NATS_URL=$url "${svc_pin[@]}" "$service_bin" \
      >"$tmp/service.out" 2>"$tmp/service.err" &
    svc_pid=$!
    pids+=("$svc_pid")
    if wait_http "http://127.0.0.1:$svc_port/tamberlo/metrics" "$svc_pid"; then
      check_bus "$bus"
      return 0
    fi
    stop_pid "$svc_pid"
    forget_pid "$svc_pid"
    grep -q "Failed to start server" "$tmp/service.err" 2>/dev/null || break
  done
  cat "$tmp/service.out" "$tmp/service.err" >&2
  die "the service did not come up (db $db, bus $bus)"
}
# The service's own view of the bus must match the mode, or the point would measure the wrong thing.
check_bus() { # bus-mode
  local want=false i
  [ "$1" = connected ] && want=true
  for ((i = 0; i < 100; i++)); do
    curl -s --max-time 1 "http://127.0.0.1:$svc_port/tamberlo/metrics" | grep -q "\"connected\":$want" && return 0
    sleep 0.05
  done
  die "the service does not report \"connected\":$want with the bus $1"
}
stop_service() {
  stop_pid "$svc_pid"
  forget_pid "$svc_pid"
  svc_pid=""
}

nginx_pid=""
nginx_port=""
metrics_body='{"active_operations":0,"agent_id":"pellith-decision-agent","cluster_id":"pellith-cluster","connected":false,"operation_phases":{},"operation_types":{},"tempo_bpm":2}'
start_nginx() {
  local prefix="$tmp/nginx" user_line=""
  mkdir -p "$prefix/logs" "$prefix/temp"
  nginx_port=$(free_port)
  # As root nginx would hand its workers to another user; keep them as the user running this.
  [ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
  cat >"$prefix/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes $svc_ncpu;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /tamberlo/metrics {
      default_type application/json;
      return 200 '$metrics_body\n';
    }
  }
}
EOF
  # The workers inherit the master's cores.
  "${svc_pin[@]}" "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_http "http://127.0.0.1:$nginx_port/tamberlo/metrics" "$nginx_pid" ||
    die "nginx did not come up: $(tail -3 "$prefix/logs/error.log" 2>/dev/null)"
}
stop_nginx() {
  stop_pid "$nginx_pid"
  forget_pid "$nginx_pid"
  nginx_pid=""
}

# --- one load point ------------------------------------------------------------------------------
wrk_threads() { echo $(($1 < 4 ? $1 : 4)); }

# One wrk run; leaves its wrk-result line in $wrk_line. Long waits stay out of command substitutions,
# where a signal to this script would wait for them to end.
wrk_line=""
run_wrk() { # conns seconds url script [script args...]
  local conns=$1 secs=$2 url=$3 script=$4
  shift 4
  run_tracked "${wrk_pin[@]}" wrk -t "$(wrk_threads "$conns")" -c "$conns" -d "${secs}s" --timeout "${wrk_timeout}s" \
    -s "$bench/lua/$script" "$url" -- "$@" >"$tmp/wrk.out" 2>&1 || { cat "$tmp/wrk.out" >&2; die "wrk failed"; }
  wrk_line=$(grep '^wrk-result:' "$tmp/wrk.out") || { cat "$tmp/wrk.out" >&2; die "wrk printed no result"; }
}

# A second wrk that loads the service meanwhile (the deep walks of the isolation check).
bg_wrk_pid=""
bg_wrk_line=""
start_bg_wrk() { # conns seconds url script [script args...]
  local conns=$1 secs=$2 url=$3 script=$4
  shift 4
  "${wrk_pin[@]}" wrk -t "$(wrk_threads "$conns")" -c "$conns" -d "${secs}s" --timeout "${wrk_timeout}s" \
    -s "$bench/lua/$script" "$url" -- "$@" >"$tmp/bgwrk.out" 2>&1 &
  bg_wrk_pid=$!
  pids+=("$bg_wrk_pid")
}
wait_bg_wrk() {
  local rc=0
  wait "$bg_wrk_pid" || rc=$?
  forget_pid "$bg_wrk_pid"
  ((rc == 0)) || { cat "$tmp/bgwrk.out" >&2; die "the background wrk failed"; }
  bg_wrk_line=$(grep '^wrk-result:' "$tmp/bgwrk.out") || { cat "$tmp/bgwrk.out" >&2; die "wrk printed no result"; }
}

us_per() { awk -v t="$1" -v hz="$clk_tck" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", t / hz / n * 1e6; else print "-" }'; }

# Measures one point against a running PID: warm-up, then wrk with CPU ticks read around it.
measure() { # label bus conns pid tree|single url script [args...]
  local label=$1 bus=$2 conns=$3 pid=$4 mode=$5 url=$6 script=$7
  shift 7
  ((warmup == 0)) || run_wrk "$conns" "$warmup" "$url" "$script" "$@"
  local t0 t1 b0 b1 line
  b0=$(busy_ticks)
  t0=$(cpu_ticks "$pid" "$mode")
  run_wrk "$conns" "$duration" "$url" "$script" "$@"
  line=$wrk_line
  t1=$(cpu_ticks "$pid" "$mode")
  b1=$(busy_ticks)
  local hwm
  hwm=$(hwm_kib "$pid" "$mode")
  kill -0 "$pid" 2>/dev/null || die "$label: the process under load died"
  local rps p50 p99 errs cpu_s cpu_us other
  rps=$(field rps "$line")
  p50=$(field p50_us "$line")
  p99=$(field p99_us "$line")
  errs=$(($(field status_errors "$line") + $(field socket_errors "$line")))
  cpu_s=$(awk -v t=$((t1 - t0)) -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz }')
  cpu_us=$(us_per $((t1 - t0)) "$(field requests "$line")")
  other=$(elsewhere $((b1 - b0)) $((t1 - t0)) "$(field duration_s "$line")")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$bus" "$conns" "$rps" "$p50" "$p99" "$errs" "$hwm" \
    "$cpu_s" "$cpu_us" "$other" >>"$results"
  note "$label bus=$bus conns=$conns: $rps req/s, p50 ${p50}us, p99 ${p99}us, errors $errs, CPU ${cpu_s}s, VmHWM ${hwm}kB"
}

# --- store floor ---------------------------------------------------------------------------------
floor_line=""
# Median (by walks/s) of BENCH_FLOOR_REPEATS runs (floor_runs=N: of N); leaves its result line in
# $floor_line. Walks without the index outlast any run (they end abandoned), so one run of those is enough.
floor_median() { # store_floor args...
  local i lines=() n=${floor_runs:-$floor_repeats}
  [[ -z $db_100k_noidx || " $* " != *" $db_100k_noidx "* ]] || n=1
  local b0 b1 line
  for ((i = 0; i < n; i++)); do
    b0=$(busy_ticks)
    run_tracked "${svc_pin[@]}" "$floor_bin" "$@" >"$tmp/floor.out" 2>&1 || true
    b1=$(busy_ticks)
    line=$(grep '^result:' "$tmp/floor.out" || echo "result: walks=0 walks_per_s=0")
    # The floor's own CPU (cpu_s) over its measured time only; close enough to tell a busy machine.
    lines+=("$line elsewhere=$(elsewhere $((b1 - b0)) "$(awk -v c="$(field cpu_s "$line")" -v hz="$clk_tck" \
      'BEGIN { printf "%d", c * hz }')" "$(field elapsed_s "$line")")")
  done
  printf '%s\n' "${lines[@]}" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^walks_per_s=/) { split($i, a, "="); print a[2] "\t" $0 } }' |
    sort -g | awk -v n="$n" 'NR == int((n + 1) / 2) { sub(/^[^\t]*\t/, ""); print }' >"$tmp/floor.median"
  floor_line=$(<"$tmp/floor.median")
}
floor_point() { # label db starts hops threads settings-label store_floor-settings...
  local label=$1 db=$2 starts=$3 hops=$4 threads=$5 slabel=$6
  shift 6
  local line
  floor_median --db "$db" --start-ids "$starts" --max-hops "$hops" --threads "$threads" --duration "$floor_duration" "$@"
  line=$floor_line
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$threads" "$slabel" "$(field walks_per_s "$line")" \
    "$(field mean_us "$line")" "$(field cpu_us_per_walk "$line")" "$(field reached_per_walk "$line")" \
    "$(field abandoned "$line")" "$(field cpu_us_per_decision "$line")" "$(field elsewhere "$line")" >>"$floor_results"
  note "floor $label threads=$threads $slabel: $(field walks_per_s "$line") walks/s, CPU $(field cpu_us_per_walk "$line") us/walk"
}

floor_us=""
floor_once() { # db starts hops: one single-thread floor run; leaves its CPU us per walk in $floor_us
  floor_runs=1 floor_median --db "$1" --start-ids "$2" --max-hops "$3" --threads 1 --duration "$floor_duration" \
    "${walk_txn[@]}"
  floor_us=$(field cpu_us_per_walk "$floor_line")
}

# --- the raw rows of the run: all that the report reads, with latest-run.tsv ----------------------
init_rows() {
  results="$tmp/results.tsv"             # label bus conns rps p50 p99 errors hwm_kib cpu_s cpu_us/req elsewhere
  floor_results="$tmp/floor.tsv"         # label threads settings walks/s mean_us cpu_us reached abandoned us/dec elsewhere
  iso_results="$tmp/isolation.tsv"       # target alone|deep rps/p99_us/errors of the deep walks meanwhile (or -)
  growth_results="$tmp/growth.tsv"       # max_hops reached floor_us service_us service_rps
  bracket_results="$tmp/bracket.tsv"     # scenario round floor_before_us service_us floor_after_us
  : >"$results"
  : >"$floor_results"
  : >"$iso_results"
  : >"$growth_results"
  : >"$bracket_results"
}

# --- the scenarios, in the run's order -----------------------------------------------------------
# The floors of the goal table: one read transaction per walk, SQLite's memory statistics off (what
# the service sets), one thread and one thread per service core.
walk_txn=(--service-settings --walk-transaction)
run_floors() {
  local s db starts hops
  for s in typical deep scale deep-noindex; do
    case $s in
      typical) has typical || has metrics || has scale || continue ;;
      deep) has deep || has isolation || continue ;;
      *) has "$s" || continue ;;
    esac
    read -r db starts hops _ <<<"$(scenario_db "$s")"
    floor_point "$s" "$db" "$starts" "$hops" 1 walk-txn "${walk_txn[@]}"
    [ "$s" = deep-noindex ] || floor_point "$s" "$db" "$starts" "$hops" "$floor_threads" walk-txn "${walk_txn[@]}"
  done
}

# Which process-wide settings matter, one at a time, on the typical walk.
run_settings() {
  has settings || return 0
  local db starts hops threads
  read -r db starts hops _ <<<"$(scenario_db typical)"
  for threads in 1 "$floor_threads"; do
    floor_point settings "$db" "$starts" "$hops" "$threads" "defaults+walk-txn" --sqlite-defaults --walk-transaction
    floor_point settings "$db" "$starts" "$hops" "$threads" "walk-txn+multithread" "${walk_txn[@]}" --threading multithread
    floor_point settings "$db" "$starts" "$hops" "$threads" "walk-txn+mmap256M" "${walk_txn[@]}" --mmap 268435456
    floor_point settings "$db" "$starts" "$hops" "$threads" "query-txn" --service-settings
  done
}

bundle_url() { echo "http://127.0.0.1:$svc_port"; }
metrics_url() { echo "http://127.0.0.1:$svc_port/tamberlo/metrics"; }

run_typical() {
  has typical || return 0
  local db starts hops topk bus c
  read -r db starts hops topk <<<"$(scenario_db typical)"
  for bus in $bus_modes; do
    for c in $conns_list; do
      start_service "$db" "$bus"
      measure typical "$bus" "$c" "$svc_pid" single "$(bundle_url)" bundle.lua "$starts" "$hops" "$topk"
      stop_service
    done
  done
}

run_deep() { # deep and deep-noindex
  local s db starts hops topk c
  for s in deep deep-noindex; do
    has "$s" || continue
    read -r db starts hops topk <<<"$(scenario_db "$s")"
    for c in $deep_conns; do
      start_service "$db" unreachable
      measure "$s" unreachable "$c" "$svc_pid" single "$(bundle_url)" bundle.lua "$starts" "$hops" "$topk"
      stop_service
    done
  done
}

run_metrics() { # the service's metrics, then nginx's fixed body
  has metrics || return 0
  local c
  for c in $metrics_conns; do
    start_service "$db_10k" unreachable
    measure metrics unreachable "$c" "$svc_pid" single "$(metrics_url)" metrics.lua
    stop_service
  done
  for c in $metrics_conns; do
    start_nginx
    measure nginx - "$c" "$nginx_pid" tree "http://127.0.0.1:$nginx_port/tamberlo/metrics" metrics.lua
    stop_nginx
  done
}

# Isolation: on one service over the 100k DAG, typical bundles and metrics alone, then each again while
# deep walks keep some workers busy from a second wrk.
run_isolation() {
  has isolation || return 0
  local target with deep_rps errs
  start_service "$db_100k" unreachable
  for target in typical metrics; do
    for with in alone deep; do
      if [ "$with" = deep ]; then
        start_bg_wrk "$iso_deep" $((1 + warmup + duration + 1)) "$(bundle_url)" bundle.lua "$starts_100k" 50 100
        sleep 1
      fi
      if [ "$target" = typical ]; then
        measure "iso-$target" "$with" "$iso_conns" "$svc_pid" single "$(bundle_url)" bundle.lua "$starts_100k" 3 10
      else
        measure "iso-$target" "$with" "$iso_conns" "$svc_pid" single "$(metrics_url)" metrics.lua
      fi
      deep_rps="-"
      if [ "$with" = deep ]; then
        wait_bg_wrk
        deep_rps=$(field rps "$bg_wrk_line")
        errs=$(($(field status_errors "$bg_wrk_line") + $(field socket_errors "$bg_wrk_line")))
        note "deep walks meanwhile: $deep_rps req/s, p99 $(field p99_us "$bg_wrk_line")us, errors $errs"
        deep_rps="$deep_rps/$(field p99_us "$bg_wrk_line")/$errs"
      fi
      printf '%s\t%s\t%s\n' "$target" "$with" "$deep_rps" >>"$iso_results"
    done
  done
  stop_service
}

run_scale() {
  has scale || return 0
  local db starts hops topk c
  read -r db starts hops topk <<<"$(scenario_db scale)"
  for c in $scale_conns; do
    start_service "$db" unreachable
    measure scale unreachable "$c" "$svc_pid" single "$(bundle_url)" bundle.lua "$starts" "$hops" "$topk"
    stop_service
  done
}

# Growth: one service (bus unreachable) and the single-threaded floor over increasing hop limits.
run_growth() {
  has growth && [ -n "$growth_hops" ] || return 0
  local h fl line t0 t1 svc_us
  start_service "$db_100k" unreachable
  for h in $growth_hops; do
    floor_median --db "$db_100k" --start-ids "$starts_100k" --max-hops "$h" --threads 1 \
      --duration "$growth_duration" "${walk_txn[@]}"
    fl=$floor_line
    t0=$(cpu_ticks "$svc_pid")
    run_wrk 1 "$growth_duration" "$(bundle_url)" bundle.lua "$starts_100k" "$h" 10
    line=$wrk_line
    t1=$(cpu_ticks "$svc_pid")
    svc_us=$(us_per $((t1 - t0)) "$(field requests "$line")")
    printf '%s\t%s\t%s\t%s\t%s\n' "$h" "$(field reached_per_walk "$fl")" "$(field cpu_us_per_walk "$fl")" "$svc_us" \
      "$(field rps "$line")" >>"$growth_results"
    note "growth max_hops=$h: $(field reached_per_walk "$fl") decisions, floor $(field cpu_us_per_walk "$fl") us, service $svc_us us"
  done
  stop_service
}

# Bracketed ratios at 1 connection: each service point between two single-thread floor runs of the
# same walk, so that the machine's drift over the run (the floor alone moves by a third within an
# hour on a shared VM) falls on both sides of each ratio. The goal table shows the median round.
run_brackets() {
  local s db starts hops topk round before svc_us
  for s in typical deep; do
    has "$s" || continue
    read -r db starts hops topk <<<"$(scenario_db "$s")"
    for ((round = 1; round <= bracket_rounds; round++)); do
      floor_once "$db" "$starts" "$hops"
      before=$floor_us
      start_service "$db" unreachable
      measure "bracket-$s" "round$round" 1 "$svc_pid" single "$(bundle_url)" bundle.lua "$starts" "$hops" "$topk"
      stop_service
      floor_once "$db" "$starts" "$hops"
      svc_us=$(tail -1 "$results" | cut -f10)
      printf '%s\t%s\t%s\t%s\t%s\n' "$s" "$round" "$before" "$svc_us" "$floor_us" >>"$bracket_results"
      note "bracket $s round $round: floor $before us, service $svc_us us, floor $floor_us us"
    done
  done
}

# --- report --------------------------------------------------------------------------------------
# One line of latest-run.tsv: key, a tab, the value with its backslashes, tabs and newlines escaped.
run_fact() {
  local v=${2//\\/\\\\}
  v=${v//$'\t'/\\t}
  printf '%s\t%s\n' "$1" "${v//$'\n'/\\n}"
}

# The run's settings and the facts of its machine and build, for the report's header and headings.
save_run_facts() {
  {
    run_fact started "$started"
    run_fact ncores "$ncores"
    run_fact cpu_model "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
    run_fact load_start "$load_start"
    run_fact load_end "$load_end"
    run_fact run_time_s "$run_time"
    run_fact wrk_cpus "$wrk_cpus"
    run_fact service_cpus "$svc_cpus"
    run_fact service_ncpu "$svc_ncpu"
    run_fact floor_threads "$floor_threads"
    run_fact nats_cpus "$nats_cpus"
    run_fact commit "$commit_info"
    run_fact service_bin_setting "${BENCH_SERVICE_BIN:-}"
    run_fact service_bin "$service_bin"
    run_fact sqlite_version "$(sqlite3 --version | cut -d' ' -f1)"
    run_fact wrk_version "$(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
    run_fact nginx_version "$("$nginx_bin" -v 2>&1 | sed 's/.*nginx\///')"
    run_fact duration "$duration"
    run_fact warmup "$warmup"
    run_fact wrk_timeout "$wrk_timeout"
    run_fact seed "$seed"
    run_fact ancestors "$ancestors"
    run_fact starts "$starts_count"
    run_fact scenarios "$scenarios"
    run_fact bus_modes "$bus_modes"
    run_fact conns "$conns_list"
    run_fact deep_conns "$deep_conns"
    run_fact scale_conns "$scale_conns"
    run_fact scale_decisions "$scale_decisions"
    run_fact iso_conns "$iso_conns"
    run_fact iso_deep "$iso_deep"
    run_fact floor_repeats "$floor_repeats"
    run_fact floor_duration "$floor_duration"
    run_fact bracket_rounds "$bracket_rounds"
  } >"$out/latest-run.tsv"
}

# Saves the raw rows and the run's facts beside latest.txt, then prints the tables computed from
# them alone (bench/report.py bench/out prints them again later).
report() {
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  run_time=$SECONDS
  cp "$results" "$out/latest-load.tsv"
  cp "$floor_results" "$out/latest-floor.tsv"
  cp "$iso_results" "$out/latest-isolation.tsv"
  cp "$growth_results" "$out/latest-growth.tsv"
  cp "$bracket_results" "$out/latest-bracket.tsv"
  save_run_facts
  python3 "$bench/report.py" "$out" | tee "$out/latest.txt"
  note "saved to $out/latest.txt"
}

main() {
  read_settings
  choose_cores
  start_tracking
  setup_and_build
  make_databases
  init_rows
  started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  SECONDS=0
  run_floors
  run_settings
  run_typical
  run_deep
  run_metrics
  run_isolation
  run_scale
  run_growth
  run_brackets
  report
}

main "$@"
