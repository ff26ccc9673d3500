#!/usr/bin/env bash
# The peer run: Ombrix next to what a user would pick instead, in one run on this machine.
# Builds what it needs, starts its own daemon (on a private namespace root), Redis (on a private
# Unix socket, no TCP port) and the floors, prints one table with every figure and the ratios
# Ombrix/floor and Ombrix/peer, and draws the chart.
#
#   bench/peers.sh [--seconds S] [--warmup S] [--rounds N] [--out DIR] [--build DIR]
#
# --out (default bench/results) receives peers.txt (the table, with the machine it ran on),
# peers.dat and peers.png. Profiles and databases live under a fresh mktemp -d directory in /tmp
# (override with TMPDIR), whose file system the table names: durable writes cost what it costs.
# A second tree, built with OMBRIX_PIPE_POLL_US=0, is the same code without polling reads: the
# pinned runs (taskset -c 0 and -c 0,1, daemon and clients alike) and the 3-client p99 compare the
# two, round by round. A third, whose library keeps an idle instance for a second
# (OMBRIX_CONNECTION_LINGER_US), runs the bursts on a held instance to compare against. With the defaults a run takes about fifteen minutes; --seconds 2 --warmup
# 0.5 --rounds 3 about seven.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
seconds=5
warmup=1
rounds=3
out="$repo/bench/results"
build="$repo/build-bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/peers.sh [--seconds S] [--warmup S] [--rounds N] [--out DIR] [--build DIR]" >&2; exit 2 ;;
  esac
done

nopoll="$build-nopoll"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOMBRIX_TESTS=OFF -DOMBRIX_PIPE_POLL_US= >/dev/null
cmake --build "$build" -j "$(nproc)" --target ombrixd ombrix-bench ombrix-peers >/dev/null
cmake -S . -B "$nopoll" -DCMAKE_BUILD_TYPE=Release -DOMBRIX_TESTS=OFF -DOMBRIX_PIPE_POLL_US=0 >/dev/null
cmake --build "$nopoll" -j "$(nproc)" --target ombrixd ombrix-bench >/dev/null
held="$build-held"
cmake -S . -B "$held" -DCMAKE_BUILD_TYPE=Release -DOMBRIX_TESTS=OFF -DOMBRIX_CONNECTION_LINGER_US=1000000 >/dev/null
cmake --build "$held" -j "$(nproc)" --target ombrix-bench >/dev/null
daemon=$(find "$build" -type f -name ombrixd -perm -u+x | head -n1)
bench=$(find "$build" -type f -name ombrix-bench -perm -u+x | head -n1)
peers=$(find "$build" -type f -name ombrix-peers -perm -u+x | head -n1)
daemon0=$(find "$nopoll" -type f -name ombrixd -perm -u+x | head -n1)
bench0=$(find "$nopoll" -type f -name ombrix-bench -perm -u+x | head -n1)
benchheld=$(find "$held" -type f -name ombrix-bench -perm -u+x | head -n1)
for b in "$daemon" "$bench" "$peers" "$daemon0" "$bench0" "$benchheld"; do
  [ -x "$b" ] || { echo "peers.sh: a binary is missing" >&2; exit 1; }
done
command -v redis-server >/dev/null || { echo "peers.sh: redis-server is missing (scripts/deps)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-peers.XXXXXX")
daemon_pid=""
redis_pid=""
stop() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; fi
  daemon_pid=""
  redis_pid=""
}
trap 'stop; rm -rf "$work"' EXIT
mkdir -m 700 "$work/root"
mkdir "$work/profiles" "$work/redis" "$work/sqlite" "$work/out"
profiles="$work/profiles"
export OS2EMU_ROOT="$work/root"

# start_daemon [BINARY [CPUS]]: the daemon of this tree (or BINARY), pinned to CPUS when given.
start_daemon() {
  local binary=${1:-$daemon} cpus=${2:-}
  rm -f "$OS2EMU_ROOT/pipe/OMBX/PRF"
  if [ -n "$cpus" ]; then
    (cd "$work" && exec taskset -c "$cpus" "$binary" >"$work/daemon.log" 2>&1) &
  else
    (cd "$work" && exec "$binary" >"$work/daemon.log" 2>&1) &
  fi
  daemon_pid=$!
  for _ in $(seq 100); do
    [ -S "$OS2EMU_ROOT/pipe/OMBX/PRF" ] && return 0
    sleep 0.05
  done
  echo "peers.sh: the daemon did not start" >&2
  exit 1
}
stop_daemon() {
  kill "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}

# measure NAME COMMAND...: runs one measurement, keeps its output as $work/out/NAME.r$round.
round=1
measure() {
  local name=$1
  shift
  echo "  $name (round $round)" >&2
  "$@" >"$work/out/$name.r$round"
}
# field NAME OPERATION COLUMN: a column of a table row (4 count, 5 ops/s, 6 p50, 7 p99, 8 max); the
# median over the rounds when the figure was measured in several.
field() {
  local v
  v=$(cat "$work/out/$1".r* | awk -v op="$2" -v col="$3" '$1 == op { print $col }' | sort -g |
      awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else print v[int((NR + 1) / 2)] }')
  echo "$v"
}
# profile_bytes LABEL ARGS...: the file size of a profile shape, as ombrix-bench builds it.
profile_bytes() {
  "$bench" --dir "$profiles" "$@" --build-only | sed -n 's/.* \([0-9]*\) bytes;.*/\1/p'
}

timing=(--seconds "$seconds" --warmup "$warmup")
sizes=(1K 64K 1M 8M)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "peers.sh: measuring ($seconds s per figure after $warmup s of warm-up, $rounds rounds of the compared figures)" >&2
start_daemon
# Memory first, on a daemon that has held nothing yet, so the allocator has nothing cached.
measure mem100k "$bench" --dir "$profiles" --keys 100000 --mix size --daemon-pid "$daemon_pid" --seconds 1 --warmup 0
stop_daemon
start_daemon
redis-server --port 0 --unixsocket "$work/redis/redis.sock" --unixsocketperm 700 --dir "$work/redis" \
  --appendonly yes --appendfsync always --save '' --daemonize no --logfile "$work/redis/redis.log" &
redis_pid=$!
for _ in $(seq 100); do [ -S "$work/redis/redis.sock" ] && break; sleep 0.05; done
redis=(redis --socket "$work/redis/redis.sock")
sqlite=(sqlite --db "$work/sqlite/profile.db")

# Figures that are compared are close to each other and this machine may be shared. A write and its
# floor are therefore measured side by side in one run (ombrix-bench --floor: each write is
# followed by a bare save of a file of the same size), and the figures of separate programs are
# measured in rounds that take turns; each figure is the median of its rounds. Queries are not
# measured beside their floors: with polling reads the time between two messages decides whether
# the reader still polls, and an exchange run between two queries would put the daemon to sleep
# before every one.
for round in $(seq "$rounds"); do
  measure query1 "$bench" --dir "$profiles" --size 64K --mix query --clients 1 "${timing[@]}"
  measure floor1 "$peers" socket --clients 1 "${timing[@]}"
  measure pfloor1 "$peers" socket --poll --clients 1 "${timing[@]}"
  measure rget1 "$peers" "${redis[@]}" --op get --clients 1 "${timing[@]}"
  measure ssel1 "$peers" "${sqlite[@]}" --op select --clients 1 "${timing[@]}"
  measure floor3 "$peers" socket --clients 3 "${timing[@]}"
  measure query3 "$bench" --dir "$profiles" --size 64K --mix query --clients 3 "${timing[@]}"
  measure rget3 "$peers" "${redis[@]}" --op get --clients 3 "${timing[@]}"
  # A fourth program that queries every 2 ms (taking an instance each time) beside three that
  # query without pause: its p99, and what the three lose against the three alone (query3).
  measure beside4 "$bench" --dir "$profiles" --size 64K --mix query --clients 4 --beside-pause-ms 2 "${timing[@]}"
  # Many programs connected for their whole run: 64 querying at random (a pause of up to 20 ms
  # between calls), 64 querying flat out next to Redis with 64 connections, and one program's
  # bursts of 100 queries after pauses of 20 ms (longer than the library's linger), which take an
  # instance at the start of each burst, next to the same bursts on an instance held throughout.
  measure query64 "$bench" --dir "$profiles" --size 64K --mix query --clients 64 --pause-ms 20 "${timing[@]}"
  measure flat64 "$bench" --dir "$profiles" --size 64K --mix query --clients 64 "${timing[@]}"
  measure rget64 "$peers" "${redis[@]}" --op get --clients 64 "${timing[@]}"
  measure burst1 "$bench" --dir "$profiles" --size 64K --mix query --clients 1 --burst 100 --pause-ms 20 "${timing[@]}"
  measure burst1held "$benchheld" --dir "$profiles" --size 64K --mix query --clients 1 --burst 100 --pause-ms 20 "${timing[@]}"
  for s in "${sizes[@]}"; do
    measure "write$s" "$bench" --dir "$profiles" --size "$s" --mix write --clients 1 --floor "${timing[@]}"
  done
  bytes64k=$(profile_bytes --size 64K)
  measure rate1 "$bench" --dir "$profiles" --size 64K --mix write --clients 1 "${timing[@]}"
  measure rate3 "$bench" --dir "$profiles" --size 64K --mix write --clients 3 --apart "${timing[@]}"
  measure save1 "$peers" save --dir "$profiles" --size "$bytes64k" --label 64K --clients 1 "${timing[@]}"
  measure save3 "$peers" save --dir "$profiles" --size "$bytes64k" --label 64K --clients 3 "${timing[@]}"
  measure rset1 "$peers" "${redis[@]}" --op set --clients 1 "${timing[@]}"
  measure sups1 "$peers" "${sqlite[@]}" --op upsert --clients 1 "${timing[@]}"
  # A 100k-key open walks some 13 MB of fresh heap; on a shared machine its time moves with the
  # others' use of the cache, so the two ends of the linearity figure take turns too.
  measure open1000 "$bench" --dir "$profiles" --keys 1000 --mix open --clients 1 "${timing[@]}"
  measure open100000 "$bench" --dir "$profiles" --keys 100000 --mix open --clients 1 "${timing[@]}"
  # The same code without polling, and both pinned to one and to two CPUs (daemon and client).
  stop_daemon
  start_daemon "$daemon0"
  measure query3off "$bench0" --dir "$profiles" --size 64K --mix query --clients 3 "${timing[@]}"
  measure write64Koff "$bench0" --dir "$profiles" --size 64K --mix write --clients 1 --floor "${timing[@]}"
  stop_daemon
  for cpus in 0 0,1; do
    tag=${cpus/,/}
    for polling in on off; do
      if [ "$polling" = on ]; then d=$daemon; b=$bench; else d=$daemon0; b=$bench0; fi
      start_daemon "$d" "$cpus"
      measure "pin${tag}$polling" taskset -c "$cpus" "$b" --dir "$profiles" --size 64K --mix query --clients 1 "${timing[@]}"
      stop_daemon
    done
  done
  start_daemon
done
round=1
measure size1 "$bench" --dir "$profiles" --size 64K --mix size --clients 1 "${timing[@]}"
measure list1 "$bench" --dir "$profiles" --size 64K --mix list --clients 1 "${timing[@]}"
measure open10000 "$bench" --dir "$profiles" --keys 10000 --mix open --clients 1 "${timing[@]}"
stop

# --- the table -----------------------------------------------------------------------------------
mkdir -p "$out"
fs=$(df --output=fstype "$profiles" | tail -n1)
{
  echo "# machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
       "Linux $(uname -r), profiles on $fs; $(redis-server --version | awk '{print $1, $2, $3}')," \
       "SQLite $(sed -n 's/^# SQLite //p' "$work/out/ssel1.r1");" \
       "$seconds s per figure after $warmup s of warm-up; compared figures: median of $rounds rounds;" \
       "load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
  echo "# times are medians (p50) in microseconds unless the figure says otherwise; x = Ombrix divided by the column before it"
  echo "# floor of a 1-client query: the bare exchange, blocking unless it says polling, in rounds that take turns with the queries; of a write: the bare save run beside each write (ombrix-bench --floor)"
  echo "# where the goal says so, the floor column holds the figure compared against instead (the build without polling, a held instance)"
} >"$out/peers.txt"

# row FIGURE OMBRIX FLOOR REDIS SQLITE GOAL: one line of the table, ratios computed here.
row() {
  awk -v f="$1" -v o="$2" -v fl="$3" -v r="$4" -v s="$5" -v g="$6" 'function ratio(a, b) {
      return (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) ? sprintf("%.2f", a / b) : "-" }
    BEGIN { printf "%-38s %10s %10s %6s %10s %6s %10s %6s  %s\n", f, o, fl, ratio(o, fl), r, ratio(o, r), s, ratio(o, s), g }'
}
# holds CONDITION...: "holds" when every awk condition is true, else "MISSED".
holds() {
  awk "BEGIN { print (($*) ? \"holds\" : \"MISSED\") }"
}

q1=$(field query1 query 6); f1=$(field floor1 socket 6); rg1=$(field rget1 redis-get 6)
pf1=$(field pfloor1 socket-poll 6)
q1p99=$(field query1 query 7); f1p99=$(field floor1 socket 7)
q3=$(field query3 query 5); f3=$(field floor3 socket 5); rg3=$(field rget3 redis-get 5)
q3p99=$(field query3 query 7); q3offp99=$(field query3off query 7)
b4p99=$(field beside4 beside 7); b4failed=$(field beside4 beside 9); b4three=$(field beside4 query 5)
q64p99=$(field query64 query 7); q64failed=$(field query64 query 9)
burst=$(field burst1 burst 6); burstheld=$(field burst1held burst 6)
p0on=$(field pin0on query 6); p0off=$(field pin0off query 6)
p01on=$(field pin01on query 6); p01off=$(field pin01off query 6)
w1rate=$(field rate1 write 5); w3rate=$(field rate3 write 5)
s1rate=$(field save1 save 5); s3rate=$(field save3 save 5)
o1k=$(field open1000 open 6); o100k=$(field open100000 open 6)
bpk=$(sed -n 's/.*bytes_per_key=\([0-9.-]*\).*/\1/p' "$work/out/mem100k.r1")
scale=$(awk -v a="$w3rate" -v b="$w1rate" 'BEGIN { printf "%.2f", a / b }')
fscale=$(awk -v a="$s3rate" -v b="$s1rate" 'BEGIN { printf "%.2f", a / b }')
ogrowth=$(awk -v a="$o100k" -v b="$o1k" 'BEGIN { printf "%.1f", a / b }')

{
  printf "%-38s %10s %10s %6s %10s %6s %10s %6s  %s\n" figure Ombrix floor x Redis x SQLite x "goal"
  row "query p50, 1 client (us)" "$q1" "$f1" "$rg1" "$(field ssel1 sqlite-select 6)" \
    "<= 0.2x blocking floor, <= 0.2x Redis GET: $(holds "$q1 <= 0.2 * $f1 && $q1 <= 0.2 * $rg1")"
  row "  against the polling floor (us)" "$q1" "$pf1" "-" "-" \
    "<= 1.2x polling floor: $(holds "$q1 <= 1.2 * $pf1")"
  row "query p99, 1 client (us)" "$q1p99" "$f1p99" \
    "$(field rget1 redis-get 7)" "$(field ssel1 sqlite-select 7)" \
    "<= 0.5x blocking floor's p99: $(holds "$q1p99 <= 0.5 * $f1p99")"
  row "query ops/s, 3 clients" "$q3" "$f3" "$rg3" "-" \
    ">= 6x Redis GET: $(holds "$q3 >= 6 * $rg3")"
  row "query p99, 3 clients (us)" "$q3p99" "$q3offp99" "$(field rget3 redis-get 7)" "-" \
    "no worse than without polling (floor column): $(holds "$q3p99 <= $q3offp99")"
  row "query p99, a 4th beside 3 busy (us)" "$b4p99" "-" "-" "-" \
    "<= 5000 us, 0 failed calls (${b4failed} failed): $(holds "$b4p99 <= 5000 && $b4failed == 0")"
  row "query ops/s, 3 busy beside a 4th" "$b4three" "$q3" "-" "-" \
    ">= 0.9x the 3 alone (floor column): $(holds "$b4three >= 0.9 * $q3")"
  row "query p50, taskset -c 0 (us)" "$p0on" "$p0off" "-" "-" \
    "<= 1.05x without polling (floor column): $(holds "$p0on <= 1.05 * $p0off")"
  row "query p50, taskset -c 0,1 (us)" "$p01on" "$p01off" "-" "-" \
    "<= 1.05x without polling (floor column): $(holds "$p01on <= 1.05 * $p01off")"
  row "query p50, 64 clients at random (us)" "$(field query64 query 6)" "-" "-" "-" ""
  row "query p99, 64 clients at random (us)" "$q64p99" "-" "-" "-" \
    "<= 20000 us, 0 failed calls (${q64failed} failed): $(holds "$q64p99 <= 20000 && $q64failed == 0")"
  row "query ops/s, 64 clients" "$(field flat64 query 5)" "-" "$(field rget64 redis-get 5)" "-" ""
  row "query in bursts of 100, per call (us)" "$burst" "$burstheld" "-" "-" \
    "<= 1.1x on a held instance (floor column): $(holds "$burst <= 1.1 * $burstheld")"
  row "query size p50, 1 client (us)" "$(field size1 size 6)" "$pf1" "-" "-" "(polling floor)"
  row "list keys p50, 1 client (us)" "$(field list1 list 6)" "$pf1" "-" "-" "(polling floor)"
  for s in "${sizes[@]}"; do
    w=$(field "write$s" write 6); fl=$(field "write$s" save-floor 6)
    goal="<= 1.1x save floor: $(holds "$w <= 1.1 * $fl")"
    [ "$s" = 8M ] && goal="(no goal at 8 MiB)"
    row "durable write p50, $s profile (us)" "$w" "$fl" "$(field rset1 redis-set 6)" \
      "$(field sups1 sqlite-upsert 6)" "$goal"
  done
  row "  64K, without polling (us)" "$(field write64Koff write 6)" "$(field write64Koff save-floor 6)" \
    "-" "-" "(the same build without polling, beside its own save floor)"
  row "durable writes/s, 1 client, 64K" "$w1rate" "$s1rate" "$(field rset1 redis-set 5)" \
    "$(field sups1 sqlite-upsert 5)" ""
  row "durable writes/s, 3 clients, 3 profiles" "$w3rate" "$s3rate" "-" "-" \
    ">= 2.5x the 1-client rate: ${scale}x (floor ${fscale}x): $(holds "$w3rate >= 2.5 * $w1rate")"
  row "open p50, 1k keys (us)" "$o1k" "-" "-" "-" ""
  row "open p50, 10k keys (us)" "$(field open10000 open 6)" "-" "-" "-" ""
  row "open p50, 100k keys (us)" "$o100k" "-" "-" "-" \
    "<= 110x the 1k-key open: ${ogrowth}x: $(holds "$o100k <= 110 * $o1k")"
  row "memory beyond names+values (B/key)" "${bpk:-n/a}" "-" "-" "-" \
    "<= 128 at 100k keys: $(holds "${bpk:-999999} <= 128")"
} | tee -a "$out/peers.txt"
sed -n '1,3p' "$out/peers.txt" >&2

# --- the chart -----------------------------------------------------------------------------------
{
  echo "# group floor Ombrix Redis SQLite"
  echo "query $pf1 $q1 $rg1 $(field ssel1 sqlite-select 6)"
  for s in "${sizes[@]}"; do
    echo "\"write $s\" $(field "write$s" save-floor 6) $(field "write$s" write 6) $(field rset1 redis-set 6) $(field sups1 sqlite-upsert 6)"
  done
} >"$out/peers.dat"
if command -v gnuplot >/dev/null; then
  gnuplot <<GP
set terminal pngcairo size 900,480 font "sans,10" noenhanced
set output "$out/peers.png"
set title "Median latency, one client (log scale; lower is better)"
set ylabel "microseconds"
set logscale y
set grid ytics
set key top left Left reverse
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
plot "$out/peers.dat" using 2:xtic(1) title "floor (polling socket / save)", \
     "" using 3 title "Ombrix", "" using 4 title "Redis (GET / SET, appendfsync always)", \
     "" using 5 title "SQLite (SELECT / upsert, WAL, synchronous=FULL)"
GP
  echo "peers.sh: wrote $out/peers.txt and $out/peers.png" >&2
else
  echo "peers.sh: gnuplot is missing, no chart (scripts/deps installs it)" >&2
fi
