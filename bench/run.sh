#!/usr/bin/env bash
# End-to-end benchmark of the PELLITH Decision Agent, with its ceilings measured in the same run:
# nginx answering a fixed body (the HTTP ceiling) and store_floor doing the bare SQLite work of each
# request in one read transaction (the store floor); for the PostgreSQL store, a throwaway cluster
# with the same DAGs and pg_floor doing the same per-level queries straight on libpq. Builds in
# Release, generates (and caches) the databases, starts every process it needs on loopback, pins wrk
# and the service to separate cores, drives the service with wrk, saves the raw rows in
# bench/out/latest-*.tsv and prints the goal table and the detail tables from them
# (bench/report.py). See bench/README.md.
#
# Settings (environment):
#   BENCH_DURATION        seconds per measured point (default 10; 1..120)
#   BENCH_WARMUP          seconds of unmeasured load before each point (default 1; 0..30)
#   BENCH_SCENARIOS       any of "typical tls deep metrics isolation scale growth postgres deep-noindex
#                         settings" (default "typical tls deep metrics isolation scale growth postgres")
#   BENCH_CONNS           connection counts of the typical bundle (default "1 16 64 256")
#   BENCH_TLS_CONNS       connection counts of the typical bundle over TLS, kept alive (default "1 64")
#   BENCH_BUS             bus modes of the typical bundle (default "unreachable connected")
#   BENCH_DEEP_CONNS      connection counts of the deep walk (default "1 4 16 64")
#   BENCH_METRICS_CONNS   connection counts of metrics and nginx (default "16 64")
#   BENCH_ISOLATION_CONNS typical/metrics connections of the isolation check (default 16)
#   BENCH_ISOLATION_DEEP  deep-walk connections running meanwhile (default 4)
#   BENCH_ISOLATION_HEAVY heavy walks in flight for the isolation check's heavy rows (default 30)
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
#   BENCH_PG_CONNS        connection counts of the PostgreSQL points, typical and deep (default "1 16 64")
#   BENCH_PG_CPUS         cores of the PostgreSQL server (default: every core the service is not
#                         pinned to; empty: unpinned)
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
#   choose_cores     the cores of wrk, of the service (nginx and the floors too), of nats-server and
#                    of the PostgreSQL server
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
#   run_postgres     the PostgreSQL scenario: start_pg (a throwaway cluster), load_pg (the DAGs),
#                    pg_floor_point and measure_pg (measure's steps with the server's statement counts
#                    and round trips read around them); the cluster is stopped with stop_pg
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
  iso_heavy=$(int_setting BENCH_ISOLATION_HEAVY "${BENCH_ISOLATION_HEAVY:-30}" 1 1000)
  scale_decisions=$(int_setting BENCH_SCALE_DECISIONS "${BENCH_SCALE_DECISIONS:-1000000}" 1000 1000000)
  jobs=$(int_setting JOBS "${JOBS:-$ncores}" 1 1024)
  conns_list=${BENCH_CONNS:-"1 16 64 256"}
  deep_conns=${BENCH_DEEP_CONNS:-"1 4 16 64"}
  metrics_conns=${BENCH_METRICS_CONNS:-"16 64"}
  scale_conns=${BENCH_SCALE_CONNS:-"1 64"}
  bus_modes=${BENCH_BUS:-"unreachable connected"}
  scenarios=${BENCH_SCENARIOS:-"typical tls deep metrics isolation scale growth postgres"}
  tls_conns=${BENCH_TLS_CONNS:-"1 64"}
  pg_conns=${BENCH_PG_CONNS:-"1 16 64"}
  growth_hops=${BENCH_GROWTH_HOPS-"1 2 3 4 6 8 12 50"}
  int_list BENCH_CONNS "$conns_list" 1 10000
  int_list BENCH_DEEP_CONNS "$deep_conns" 1 10000
  int_list BENCH_TLS_CONNS "$tls_conns" 1 10000
  int_list BENCH_METRICS_CONNS "$metrics_conns" 1 10000
  int_list BENCH_SCALE_CONNS "$scale_conns" 1 10000
  int_list BENCH_GROWTH_HOPS "$growth_hops" 1 1000
  int_list BENCH_PG_CONNS "$pg_conns" 1 10000
  for b in $bus_modes; do [[ $b == unreachable || $b == connected ]] || die "unknown bus mode '$b'"; done
  for s in $scenarios; do
    case $s in
      typical | tls | deep | metrics | isolation | scale | growth | postgres | deep-noindex | settings) ;;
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

# Sets wrk_cpus, svc_cpus, nats_cpus, pg_cpus (taskset lists, empty: unpinned), their taskset
# prefixes wrk_pin, svc_pin, nats_pin, pg_pin, the service's core count svc_ncpu and floor_threads.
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
  # The PostgreSQL server likewise: the service's points measure the service's work beside the
  # server's, not the two on the same cores.
  pg_cpus=${BENCH_PG_CPUS-$default_nats_cpus}
  valid_cpus "$pg_cpus" || die "BENCH_PG_CPUS must be a taskset list like 0-3,14, got '$pg_cpus'"
  pg_pin=()
  if [ -n "$pg_cpus" ]; then
    taskset -c "$pg_cpus" true 2>/dev/null || die "cannot pin to BENCH_PG_CPUS=$pg_cpus"
    pg_pin=(taskset -c "$pg_cpus")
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
  # After its clients, so that nothing holds a connection when it is told to stop.
  stop_pg
  [ -z "$pg_dir" ] || rm -rf "$pg_dir"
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

# Waits (bounded) until URL answers 200 while PID lives (an https URL: with the benchmark's own
# certificate, tls_cert).
wait_http() {
  local url=$1 pid=$2 i
  for ((i = 0; i < 400; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 ${tls_cert:+--cacert "$tls_cert"} "$url" 2>/dev/null)" = 200 ] &&
      return 0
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
# Sets nginx_bin, nats_bin, commit_info, service_bin, floor_bin, pg_floor_bin and, for the
# PostgreSQL scenario, pg_bin.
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
  if has postgres; then
    find_pg_bin
    command -v psql >/dev/null || die "psql is missing (tools/setup.sh installs postgresql)"
    # Round trips are counted by the kernel (iproute2's ss); without it the rows show none.
    pg_ss=""
    if ss -tinH state established >/dev/null 2>&1; then pg_ss=1; else note "ss is missing: no round trip counts"; fi
  fi

  note "building in Release ($build, $jobs jobs)"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELLITH_BUILD_TESTS=OFF -DPELLITH_BUILD_BENCH=ON >"$tmp/cmake.log" 2>&1 ||
    { cat "$tmp/cmake.log" >&2; die "cmake configure failed"; }
  cmake --build "$build" -j"$jobs" --target pellith-decision-agent pellith-gen-db store_floor pg_floor >"$tmp/build.log" 2>&1 ||
    { tail -40 "$tmp/build.log" >&2; die "build failed"; }
  # What was built, as it was when it was built.
  commit_info="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  if git -C "$root" status --porcelain 2>/dev/null | grep -q .; then commit_info+=" (with uncommitted changes)"; fi
  service_bin=${BENCH_SERVICE_BIN:-$build/pellith-decision-agent}
  [ -x "$service_bin" ] || die "BENCH_SERVICE_BIN=$service_bin is not an executable"
  floor_bin="$build/bench/store_floor"
  pg_floor_bin="$build/bench/pg_floor"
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

# The 100k DAG with a chain of 1,000,000 decisions beside it (ids "c" + the chain's: cdr-000001
# derives from cdr-000002, ...), for the heavy walks of the isolation check: a walk from the
# chain's head that may take 900,000 hops keeps a core busy for over a second, while the typical
# bundles walk the DAG as elsewhere.
heavy_chain=1000000
heavy_hops=900000
gen_heavy_db() { # dag-db -> path
  local dag=$1 name path chain
  name="$(basename "${dag%.db}")-chain-$heavy_chain.db"
  path="$out/$name"
  if [ ! -s "$path" ]; then
    note "generating $name"
    chain="$out/chain-$heavy_chain.tmp.db"
    rm -f "$path.tmp" "$chain"
    "$build/pellith-gen-db" --out "$chain" --shape chain --decisions "$heavy_chain" --seed "$seed" --index --force >&2 ||
      die "pellith-gen-db for the chain failed"
    cp "$dag" "$path.tmp"
    sqlite3 "$path.tmp" "ATTACH '$chain' AS chain;
      INSERT INTO decisions (id, statement, lifecycle_state, role_exposure, tags, timestamp)
        SELECT 'c' || id, statement, lifecycle_state, role_exposure, tags, timestamp FROM chain.decisions;
      INSERT INTO edges (source_id, target_id) SELECT 'c' || source_id, 'c' || target_id FROM chain.edges;" ||
      die "could not add the chain to $name"
    rm -f "$chain"
    mv "$path.tmp" "$path"
  fi
  cat "$path" >/dev/null
  echo "$path"
}
# The heads of the heavy walks: one per connection, so that no two ask for the same bundle at once.
heavy_starts() {
  local path="$out/heavy-$iso_heavy.starts"
  seq -f "cdr-%06g" 1 "$iso_heavy" >"$path"
  echo "$path"
}

# Sets db_10k, db_100k, db_100k_noidx, db_scale and their start id files starts_10k, starts_100k,
# starts_scale, for the scenarios asked for.
db_10k=""
db_100k=""
db_100k_chain=""
heavy_starts=""
db_100k_noidx=""
db_scale=""
starts_10k=""
starts_100k=""
starts_scale=""
make_databases() {
  mkdir -p "$out"
  # The PostgreSQL scenario loads the same DAGs (pellith-gen-db writes the same rows) and walks
  # from the same start ids.
  if has typical || has tls || has metrics || has postgres; then
    db_10k=$(gen_db 10000 index)
    starts_10k=$(pick_starts "$db_10k")
  fi
  if has deep || has isolation || has growth || has deep-noindex || has postgres; then
    db_100k=$(gen_db 100000 index)
    starts_100k=$(pick_starts "$db_100k")
  fi
  if has isolation; then
    db_100k_chain=$(gen_heavy_db "$db_100k")
    heavy_starts=$(heavy_starts)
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
# The service's scheme: https once start_service was asked for TLS.
svc_scheme=http
tls_cert=""
tls_key=""
# A throwaway self-signed certificate for 127.0.0.1 (EC P-256, as a typical deployment's).
make_tls_cert() {
  [ -z "$tls_cert" ] || return 0
  tls_cert=$tmp/tls.pem tls_key=$tmp/tls.key
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls_key" -out "$tls_cert" \
    -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null || die "openssl could not make a certificate"
}

# Extra settings of the service started next (VAR=value words); empty for the usual points.
svc_env=()
start_service() { # db bus-mode [tls]
  local db=$1 bus=$2 url attempt tls_env=()
  svc_scheme=http
  if [ "${3:-}" = tls ]; then
    make_tls_cert
    svc_scheme=https
    tls_env=(PELLITH_TLS_CERT_FILE="$tls_cert" PELLITH_TLS_KEY_FILE="$tls_key")
  fi
  if [ "$bus" = connected ]; then
    [ -n "$nats_pid" ] || start_nats
    url=$nats_url
  else
    url=$(closed_url)
  fi
  for ((attempt = 0; attempt < 5; attempt++)); do
    svc_port=$(free_port)
    [ "nats://127.0.0.1:$svc_port" != "$url" ] || continue
    # env and taskset exec the service, so the pid is the service's own.
    env "${tls_env[@]}" "${svc_env[@]}" PELLITH_DB_PATH="$db" PELLITH_PORT="$svc_port" TAMBERLO_NATS_URL="$url" \
      "${svc_pin[@]}" "$service_bin" >"$tmp/service.out" 2>"$tmp/service.err" &
    svc_pid=$!
    pids+=("$svc_pid")
    if wait_http "$svc_scheme://127.0.0.1:$svc_port/tamberlo/metrics" "$svc_pid"; then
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
    curl -s --max-time 1 ${tls_cert:+--cacert "$tls_cert"} "$svc_scheme://127.0.0.1:$svc_port/tamberlo/metrics" |
      grep -q "\"connected\":$want" && return 0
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

# --- the PostgreSQL server: a throwaway cluster on loopback, stopped by its pid -----------------
pg_bin=""
pg_dir=""
pg_data=""
pg_pid=""
pg_port=""
pg_version=""
pg_shared_buffers=256MB
pg_ss=""
# The directory of the newest server installed the Debian way (/usr/lib/postgresql/<major>/bin).
find_pg_bin() {
  local d major best=-1
  for d in /usr/lib/postgresql/*/bin; do
    major=${d#/usr/lib/postgresql/}
    major=${major%/bin}
    [[ $major =~ ^[0-9]+$ && -x $d/postgres && -x $d/initdb ]] || continue
    ((major > best)) && best=$major && pg_bin=$d
  done
  [ -n "$pg_bin" ] || die "no PostgreSQL server in /usr/lib/postgresql (tools/setup.sh installs postgresql)"
  pg_version=$("$pg_bin/postgres" --version | awk '{ print $3 }')
}

# The server refuses to run as root: then the cluster belongs to the postgres user, and its
# programs run as that user through setpriv, which execs in place (the pid stays the program's).
as_pg=()
pg_sql() { # database sql -> rows, columns separated by '|'
  psql -XAtq -v ON_ERROR_STOP=1 -h "$pg_data" -p "$pg_port" -U postgres -d "$1" -c "$2"
}

start_pg() {
  local attempt i
  pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/pellith-bench-pg.XXXXXX")
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "running as root, and there is no postgres user to own the cluster"
    chown postgres:postgres "$pg_dir"
    as_pg=(setpriv --reuid=postgres --regid=postgres --init-groups --)
  fi
  pg_data="$pg_dir/data"
  LC_ALL=C "${as_pg[@]}" "$pg_bin/initdb" -D "$pg_data" -A trust -E UTF8 --locale=C.UTF-8 -U postgres --no-sync \
    --no-instructions >"$pg_dir/initdb.log" 2>&1 || { cat "$pg_dir/initdb.log" >&2; die "initdb failed"; }
  # Thrown away at the end, so nothing has to reach the disk; the buffers hold the 100k DAG whole.
  cat >>"$pg_data/postgresql.conf" <<EOF

# bench/run.sh: a throwaway cluster, fast rather than durable.
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = $pg_shared_buffers
max_connections = $((100 + floor_threads + 2 * svc_ncpu))
shared_preload_libraries = 'pg_stat_statements'
listen_addresses = '127.0.0.1'
unix_socket_directories = '$pg_data'
EOF
  for ((attempt = 0; attempt < 5; attempt++)); do
    pg_port=$(free_port)
    # taskset and setpriv exec the server, so the pid is the postmaster's own.
    LC_ALL=C "${pg_pin[@]}" "${as_pg[@]}" "$pg_bin/postgres" -D "$pg_data" -p "$pg_port" >"$pg_dir/server.log" 2>&1 &
    pg_pid=$!
    for ((i = 0; i < 600; i++)); do
      kill -0 "$pg_pid" 2>/dev/null || break
      grep -q "ready to accept connections" "$pg_dir/server.log" && pg_sql postgres "SELECT 1" >/dev/null 2>&1 && break
      sleep 0.05
    done
    if kill -0 "$pg_pid" 2>/dev/null && pg_sql postgres "SELECT 1" >/dev/null 2>&1; then
      note "PostgreSQL $pg_version on 127.0.0.1:$pg_port (pid $pg_pid, cores ${pg_cpus:-unpinned})"
      pg_sql postgres "CREATE EXTENSION pg_stat_statements" >/dev/null
      return 0
    fi
    stop_pg
    grep -q "could not bind" "$pg_dir/server.log" || break
  done
  cat "$pg_dir/server.log" >&2
  die "the PostgreSQL server did not come up"
}

# A fast shutdown (SIGINT: clients cut off, then the server ends its own processes); an immediate
# one (SIGQUIT) if that takes too long. SIGKILL to the postmaster alone would leave its children.
stop_pg() {
  [ -n "$pg_pid" ] || return 0
  kill -INT "$pg_pid" 2>/dev/null || true
  wait_gone "$pg_pid" 300 || { kill -QUIT "$pg_pid" 2>/dev/null || true; }
  wait_gone "$pg_pid" 100 || { kill -KILL "$pg_pid" 2>/dev/null || true; }
  wait "$pg_pid" 2>/dev/null || true
  pg_pid=""
}
wait_gone() { # pid polls-of-50ms: true once the process is gone
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  ! kill -0 "$1" 2>/dev/null
}

pg_uri() { echo "postgresql://postgres@127.0.0.1:$pg_port/$1"; } # database -> URI

# Loads one DAG into its own database with pellith-gen-db (the rows of the SQLite file of the same
# options), then VACUUM ANALYZE, checks that the rows are the file's and reads the tables into the
# buffers, as gen_db reads the file into the page cache.
load_pg_dag() { # decisions sqlite-db -> database name
  local n=$1 db=$2 name="dag_$1" want got
  pg_sql postgres "CREATE DATABASE $name" >/dev/null
  "$build/pellith-gen-db" --out "$(pg_uri "$name")" --shape dag --decisions "$n" --seed "$seed" --ancestors "$ancestors" \
    --index >&2 || die "pellith-gen-db into $name failed"
  pg_sql "$name" "VACUUM ANALYZE" >/dev/null
  want=$(sqlite3 "$db" "SELECT source_id || '>' || target_id FROM edges ORDER BY rowid" | md5sum)
  got=$(pg_sql "$name" "SELECT source_id || '>' || target_id FROM edges ORDER BY seq" | md5sum)
  [ "$want" = "$got" ] || die "the edges of $name are not those of $db"
  want=$(sqlite3 "$db" "SELECT id || '|' || statement || '|' || lifecycle_state || '|' || role_exposure || '|' || tags
    FROM decisions ORDER BY rowid" | md5sum)
  got=$(pg_sql "$name" "SELECT id || '|' || statement || '|' || lifecycle_state || '|' || role_exposure || '|' || tags
    FROM decisions ORDER BY id" | md5sum)
  [ "$want" = "$got" ] || die "the decisions of $name are not those of $db"
  pg_sql "$name" "CREATE EXTENSION IF NOT EXISTS pg_prewarm" >/dev/null
  pg_sql "$name" "SELECT pg_prewarm(c) FROM unnest(ARRAY['decisions', 'decisions_pkey', 'edges', 'edges_target_seq']) c" \
    >/dev/null
  note "loaded $name: $(pg_sql "$name" "SELECT pg_size_pretty(pg_database_size(current_database()))")"
  echo "$name"
}

pg_10k=""
pg_100k=""
load_pg() {
  pg_10k=$(load_pg_dag 10000 "$db_10k")
  pg_100k=$(load_pg_dag 100000 "$db_100k")
}

# scenario -> "database starts max_hops top_k" on the PostgreSQL server
pg_scenario_db() {
  case $1 in
    typical) echo "$pg_10k $starts_10k 3 10" ;;
    deep) echo "$pg_100k $starts_100k 50 100" ;;
  esac
}

# Data segments each of the server's TCP connections has received so far, "peer count" a line: the
# client's writes, counted by the kernel (TCP_NODELAY, so one segment per write on loopback). libpq
# writes a pipeline and its sync at once, so an exchange is one write, except that it writes the
# first 8 KiB pieces of a longer one as soon as a message ends beyond them: a level of more than
# about 600 ids takes two writes for one round trip.
pg_segments() {
  ss -tinH state established "( sport = :$pg_port )" 2>/dev/null |
    awk '/^[^ \t]/ { peer = $4; next }
      { for (i = 1; i <= NF; i++) if ($i ~ /^data_segs_in:/) { split($i, a, ":"); print peer, a[2] } }'
}
# Segments received between two pg_segments readings; a connection new since the first counts whole.
segments_between() { # before-file after-file
  awk 'NR == FNR { before[$1] = $2; next } { total += $2 - ($1 in before ? before[$1] : 0) } END { print total + 0 }' "$1" "$2"
}

# The server's statement counts since the last reset: level queries, BEGIN, COMMIT, ROLLBACK, any
# other statement (the reset and this query aside), and the ids of the level queries.
pg_statement_counts() {
  pg_sql postgres "SELECT coalesce(sum(calls) FILTER (WHERE $pg_is_level), 0),
      coalesce(sum(calls) FILTER (WHERE query = 'BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY'), 0),
      coalesce(sum(calls) FILTER (WHERE query = 'COMMIT'), 0),
      coalesce(sum(calls) FILTER (WHERE query = 'ROLLBACK'), 0),
      coalesce(sum(calls) FILTER (WHERE NOT ($pg_is_level) AND query NOT IN
        ('BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY', 'COMMIT', 'ROLLBACK') AND query NOT LIKE '%pg_stat_statements%'), 0),
      coalesce(string_agg(queryid::text, ',' ORDER BY queryid) FILTER (WHERE $pg_is_level AND calls > 0), '')
    FROM pg_stat_statements"
}
pg_is_level="query LIKE '%FROM unnest(\$1::text[]) WITH ORDINALITY%'"
pg_reset_statements() { pg_sql postgres "SELECT pg_stat_statements_reset()" >/dev/null; }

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
# Median (by walks/s) of BENCH_FLOOR_REPEATS runs (floor_runs=N: of N) of store_floor (floor_prog=P:
# of P); leaves its result line in $floor_line. Walks without the index outlast any run (they end
# abandoned), so one run of those is enough.
floor_median() { # store_floor args...
  local i lines=() n=${floor_runs:-$floor_repeats}
  [[ -z $db_100k_noidx || " $* " != *" $db_100k_noidx "* ]] || n=1
  local b0 b1 line
  for ((i = 0; i < n; i++)); do
    b0=$(busy_ticks)
    run_tracked "${svc_pin[@]}" "${floor_prog:-$floor_bin}" "$@" >"$tmp/floor.out" 2>&1 || true
    b1=$(busy_ticks)
    line=$(grep '^result:' "$tmp/floor.out" || echo "result: walks=0 walks_per_s=0")
    # The floor's own CPU (cpu_s, and pg_floor's server processes) over its measured time only; close
    # enough to tell a busy machine.
    lines+=("$line elsewhere=$(elsewhere $((b1 - b0)) "$(awk -v c="$(field cpu_s "$line")" -v hz="$clk_tck" \
      -v s="$(field server_cpu_us_per_walk "$line")" -v w="$(field walks "$line")" \
      'BEGIN { printf "%d", (c + (s > 0 ? s * w / 1e6 : 0)) * hz }')" "$(field elapsed_s "$line")")")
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

# One PostgreSQL point: measure's steps, with the server's statement counts reset after the warm-up
# and read after the load (once the bundles under way have ended), the data segments the server's
# connections received read around it (round trips), and the server's CPU beside the service's.
per_bundle() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b > 0) printf "%.3f", a / b; else print "-" }'; }
measure_pg() { # label conns database starts hops topk
  local label=$1 conns=$2 name=$3 starts=$4 hops=$5 topk=$6 url
  start_service "$(pg_uri "$name")" unreachable
  url=$(bundle_url)
  ((warmup == 0)) || run_wrk "$conns" "$warmup" "$url" bundle.lua "$starts" "$hops" "$topk"
  sleep 0.2
  pg_reset_statements
  pg_segments >"$tmp/segs.before"
  local t0 t1 p0 p1 b0 b1 line
  b0=$(busy_ticks)
  t0=$(cpu_ticks "$svc_pid")
  p0=$(cpu_ticks "$pg_pid" tree)
  run_wrk "$conns" "$duration" "$url" bundle.lua "$starts" "$hops" "$topk"
  line=$wrk_line
  t1=$(cpu_ticks "$svc_pid")
  p1=$(cpu_ticks "$pg_pid" tree)
  b1=$(busy_ticks)
  sleep 0.2
  pg_segments >"$tmp/segs.after"
  local levels begins commits rollbacks others ids hwm
  IFS='|' read -r levels begins commits rollbacks others ids <<<"$(pg_statement_counts)"
  hwm=$(hwm_kib "$svc_pid")
  kill -0 "$svc_pid" 2>/dev/null || die "postgres $label: the service under load died"
  stop_service
  local rps p50 p99 errs cpu_s cpu_us pg_us other bundles segs="-" same=no
  rps=$(field rps "$line")
  p50=$(field p50_us "$line")
  p99=$(field p99_us "$line")
  errs=$(($(field status_errors "$line") + $(field socket_errors "$line")))
  cpu_s=$(awk -v t=$((t1 - t0)) -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz }')
  cpu_us=$(us_per $((t1 - t0)) "$(field requests "$line")")
  pg_us=$(us_per $((p1 - p0)) "$(field requests "$line")")
  other=$(elsewhere $((b1 - b0)) $((t1 - t0 + p1 - p0)) "$(field duration_s "$line")")
  # Every bundle ends its transaction, with COMMIT (or ROLLBACK after a failed query).
  bundles=$((commits + rollbacks))
  [ -z "$pg_ss" ] || segs=$(segments_between "$tmp/segs.before" "$tmp/segs.after")
  [ "$ids" != "${pg_floor_ids[$label]:-}" ] || same=yes
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$conns" "$rps" "$p50" \
    "$p99" "$errs" "$hwm" "$cpu_s" "$cpu_us" "$pg_us" "$bundles" "$(per_bundle "$levels" "$bundles")" \
    "$(per_bundle "$begins" "$bundles")" "$(per_bundle "$commits" "$bundles")" "$(per_bundle "$segs" "$bundles")" \
    "$(per_bundle "$others" "$bundles")" "$same" "$other" >>"$pg_results"
  note "postgres $label conns=$conns: $rps req/s, p50 ${p50}us, p99 ${p99}us, errors $errs, CPU ${cpu_us}us/req" \
    "+ server ${pg_us}us/req, $(per_bundle "$levels" "$bundles") levels and $(per_bundle "$segs" "$bundles")" \
    "client writes per bundle"
}

pg_floor_point() { # label database starts hops threads
  local label=$1 name=$2 starts=$3 hops=$4 threads=$5 line
  floor_prog=$pg_floor_bin floor_median --db "$(pg_uri "$name")" --start-ids "$starts" --max-hops "$hops" \
    --threads "$threads" --duration "$floor_duration"
  line=$floor_line
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$threads" "$(field walks_per_s "$line")" \
    "$(field mean_us "$line")" "$(field p50_us "$line")" "$(field p99_us "$line")" "$(field cpu_us_per_walk "$line")" \
    "$(field server_cpu_us_per_walk "$line")" "$(field reached_per_walk "$line")" "$(field levels_per_walk "$line")" \
    "$(field round_trips_per_walk "$line")" "$(field errors "$line")" "$(field elsewhere "$line")" >>"$pg_floor_results"
  note "pg floor $label threads=$threads: $(field walks_per_s "$line") walks/s, p50 $(field p50_us "$line") us," \
    "$(field round_trips_per_walk "$line") round trips per walk"
}

# --- the raw rows of the run: all that the report reads, with latest-run.tsv ----------------------
init_rows() {
  results="$tmp/results.tsv"             # label bus conns rps p50 p99 errors hwm_kib cpu_s cpu_us/req elsewhere
  floor_results="$tmp/floor.tsv"         # label threads settings walks/s mean_us cpu_us reached abandoned us/dec elsewhere
  iso_results="$tmp/isolation.tsv"       # target alone|deep|heavy-alone|heavy rps/p99_us/errors of the walks meanwhile (or -)
  growth_results="$tmp/growth.tsv"       # max_hops reached floor_us service_us service_rps
  bracket_results="$tmp/bracket.tsv"     # scenario round floor_before_us service_us floor_after_us
  # label conns rps p50 p99 errors hwm_kib cpu_s cpu_us/req server_us/req bundles, then per bundle
  # levels begin commit round_trips other, then same-statements-as-the-floor and elsewhere
  pg_results="$tmp/pg-load.tsv"
  # label threads walks/s mean_us p50_us p99_us cpu_us server_cpu_us reached levels round_trips errors elsewhere
  pg_floor_results="$tmp/pg-floor.tsv"
  : >"$results"
  : >"$floor_results"
  : >"$iso_results"
  : >"$growth_results"
  : >"$bracket_results"
  : >"$pg_results"
  : >"$pg_floor_results"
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

bundle_url() { echo "$svc_scheme://127.0.0.1:$svc_port"; }
metrics_url() { echo "$svc_scheme://127.0.0.1:$svc_port/tamberlo/metrics"; }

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

# The typical bundle over TLS (TLS 1.3, the handshake once per connection: wrk keeps them alive),
# beside the plain typical rows.
run_tls() {
  has tls || return 0
  local db starts hops topk c
  read -r db starts hops topk <<<"$(scenario_db typical)"
  for c in $tls_conns; do
    start_service "$db" unreachable tls
    measure typical-tls unreachable "$c" "$svc_pid" single "$(bundle_url)" bundle.lua "$starts" "$hops" "$topk"
    stop_service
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
  # Then alone and with heavy walks in flight, each on a connection of its own, on the DAG with the
  # chain beside it; the walk budget is raised so that the walks run their whole length.
  svc_env=(PELLITH_MAX_WALK_DECISIONS=$((heavy_chain + 1)))
  start_service "$db_100k_chain" unreachable
  svc_env=()
  for target in typical metrics; do
    for with in heavy-alone heavy; do
      if [ "$with" = heavy ]; then
        start_bg_wrk "$iso_heavy" $((2 + warmup + duration + 1)) "$(bundle_url)" bundle.lua "$heavy_starts" \
          "$heavy_hops" 10
        sleep 2
      fi
      if [ "$target" = typical ]; then
        measure "iso-$target" "$with" "$iso_conns" "$svc_pid" single "$(bundle_url)" bundle.lua "$starts_100k" 3 10
      else
        measure "iso-$target" "$with" "$iso_conns" "$svc_pid" single "$(metrics_url)" metrics.lua
      fi
      deep_rps="-"
      if [ "$with" = heavy ]; then
        wait_bg_wrk
        errs=$(($(field status_errors "$bg_wrk_line") + $(field socket_errors "$bg_wrk_line")))
        note "heavy walks meanwhile: $(field requests "$bg_wrk_line") done, p99 $(field p99_us "$bg_wrk_line")us, errors $errs"
        deep_rps="$(field rps "$bg_wrk_line")/$(field p99_us "$bg_wrk_line")/$errs"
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

# PostgreSQL: the typical and the deep bundle on a throwaway cluster holding the same DAGs, beside
# pg_floor (the same statements straight on libpq) at 1 thread and one thread per service core. The
# single-thread floor runs just before the 1-connection points and the many-thread one just before
# the points above 1 connection, so that each ratio's two sides are measured minutes apart at most.
declare -A pg_floor_ids=()
run_postgres() {
  has postgres || return 0
  local s name starts hops topk c many ids
  start_pg
  load_pg
  for s in typical deep; do
    read -r name starts hops topk <<<"$(pg_scenario_db "$s")"
    pg_reset_statements
    pg_floor_point "$s" "$name" "$starts" "$hops" 1
    # The ids the server gave the floor's level statements: the service's must be the same ones.
    IFS='|' read -r _ _ _ _ _ ids <<<"$(pg_statement_counts)"
    pg_floor_ids[$s]=$ids
    many=0
    ((floor_threads > 1)) || many=1
    for c in $pg_conns; do
      if ((c > 1 && !many)); then
        pg_floor_point "$s" "$name" "$starts" "$hops" "$floor_threads"
        many=1
      fi
      measure_pg "$s" "$c" "$name" "$starts" "$hops" "$topk"
    done
    ((many)) || pg_floor_point "$s" "$name" "$starts" "$hops" "$floor_threads"
  done
  stop_pg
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
    run_fact iso_heavy "$iso_heavy"
    run_fact floor_repeats "$floor_repeats"
    run_fact floor_duration "$floor_duration"
    run_fact bracket_rounds "$bracket_rounds"
    run_fact pg_version "$pg_version"
    run_fact pg_cpus "$pg_cpus"
    run_fact pg_conns "$pg_conns"
    run_fact pg_shared_buffers "$pg_shared_buffers"
    run_fact pg_round_trips "${pg_ss:+segments}"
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
  cp "$pg_results" "$out/latest-pg-load.tsv"
  cp "$pg_floor_results" "$out/latest-pg-floor.tsv"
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
  run_tls
  run_deep
  run_metrics
  run_isolation
  run_scale
  run_growth
  run_brackets
  run_postgres
  report
}

main "$@"
