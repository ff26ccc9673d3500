#!/usr/bin/env bash
# Whole profiles through the daemon against the tool's offline path, in one run on this machine:
# export and dump of an 80 000-key profile and of one of 64 000 applications, import of 20 000- and
# 80 000-key texts, and load of 1 000 changes into a 1 MiB profile against one `ombrix set` on it
# (with the saves each makes). Builds a Release tree, starts its own daemon on a private namespace
# root, and prints one line per figure: the median of the rounds in seconds, the offline (or
# single-set) figure beside it, and their ratio.
#
# Each figure through the daemon is measured twice: with the profile held open by another program
# (a `batch` that has read a key and waits), as a profile in use is, and with nobody holding it,
# when export and dump read the file itself (after a lookup that finds it unheld) and import and
# load have the daemon load the file for the command's open and free it at its close.
#
#   bench/whole.sh [--rounds N] [--build DIR]
#
# Profiles live under a fresh mktemp -d directory in /tmp (override with TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5
build="$(pwd)/build-bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/whole.sh [--rounds N] [--build DIR]" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOMBRIX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ombrixd ombrix >/dev/null
daemon="$build/host/ombrixd"
tool="$build/tools/ombrix"
[ -x "$daemon" ] && [ -x "$tool" ] || { echo "whole.sh: a binary is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-whole.XXXXXX")
daemon_pid=""
holders=()
stop() {
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  daemon_pid=""
  holders=()
}
trap 'stop; rm -rf "$work"' EXIT
mkdir -m 700 "$work/root"
export OS2EMU_ROOT="$work/root"
(cd "$work" && exec "$daemon" >"$work/daemon.log" 2>&1) &
daemon_pid=$!
for _ in $(seq 100); do
  [ -S "$OS2EMU_ROOT/pipe/OMBX/PRF" ] && break
  sleep 0.05
done
[ -S "$OS2EMU_ROOT/pipe/OMBX/PRF" ] || { echo "whole.sh: the daemon did not start" >&2; exit 1; }
cd "$work"

# text APPS KEYS VALUEBYTES: an export text of APPS applications of KEYS keys each.
text() {
  python3 - "$@" <<'EOF'
import sys
apps, keys, size = map(int, sys.argv[1:])
out = ["ombrix-profile 1"]
for a in range(apps):
    out.append('app "application %d"' % a)
    for k in range(keys):
        value = ("v%d.%d-" % (a, k) * size)[:size]
        out.append('  key "key %d" "%s"' % (k, value))
out.append("end")
print("\n".join(out))
EOF
}
text 100 800 40 >k80.txt
text 25 800 40 >k20.txt
text 64000 1 8 >a64.txt
text 10 1700 48 >m1.txt  # about 1 MiB
{
  echo "ombrix-profile 1"
  for a in $(seq 0 9); do
    echo "app \"application $a\""
    for k in $(seq 0 99); do echo "  key \"key $((k * 17))\" \"changed $a $k\""; done
  done
  echo "end"
} >changes.txt

# seconds COMMAND...: the wall time of one run, output discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
# median COMMAND...: the median of $rounds runs.
median() {
  for _ in $(seq "$rounds"); do seconds "$@"; done | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.4f", v[int((NR + 1) / 2)] }'
}
# row LABEL FIGURE AGAINST NAME: one line of the table.
row() {
  printf '%-44s %9.4f s   %-24s %9.4f s   x %.2f\n' "$1" "$2" "$4" "$3" "$(echo "$2 / $3" | bc -l)"
}
# saves PROFILE COMMAND...: how many times the daemon replaced PROFILE's file during COMMAND (its
# inode changes with every save; a save renames a new file into place).
saves() {
  local file=$1 count=0 last now
  shift
  last=$(stat -c %i "$file")
  "$@" >/dev/null &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(stat -c %i "$file" 2>/dev/null || echo "$last")
    if [ "$now" != "$last" ]; then count=$((count + 1)); last=$now; fi
  done
  wait "$pid"
  now=$(stat -c %i "$file")
  [ "$now" != "$last" ] && count=$((count + 1))
  echo "$count (at least: saves closer together than one look are seen as one)"
}

# hold FILE: another program keeps FILE open through the daemon until the run ends.
hold() {
  mkfifo "$work/$1.fifo"
  "$tool" batch "$1" <"$work/$1.fifo" >/dev/null &
  holders+=($!)
  (echo 'set "held" "by" "batch"'; exec sleep 100000) >"$work/$1.fifo" &
  holders+=($!)
  for _ in $(seq 100); do
    [ "$("$tool" get "$1" held by 2>/dev/null)" = batch ] && break
    sleep 0.02
  done
}

"$tool" import --offline --force k80.ini k80.txt
"$tool" import --offline --force a64.ini a64.txt
"$tool" import --offline --force m1.ini m1.txt
"$tool" import --offline --force k20in.ini k20.txt
"$tool" import --offline --force k80in.ini k80.txt

echo "# $(nproc) CPUs, $(uname -sr); medians of $rounds runs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
figures() {
  row "export, 80 000 keys, $1" "$(median "$tool" export k80.ini)" "$(median "$tool" export --offline k80.ini)" "export --offline"
  row "dump, 80 000 keys, $1" "$(median "$tool" dump k80.ini)" "$(median "$tool" dump --offline k80.ini)" "dump --offline"
  row "export, 64 000 applications, $1" "$(median "$tool" export a64.ini)" "$(median "$tool" export --offline a64.ini)" "export --offline"
  row "import, 20 000 keys, $1" "$(median "$tool" import --force k20in.ini k20.txt)" "$(median "$tool" import --offline --force k20off.ini k20.txt)" "import --offline"
  row "import, 80 000 keys, $1" "$(median "$tool" import --force k80in.ini k80.txt)" "$(median "$tool" import --offline --force k80off.ini k80.txt)" "import --offline"
  row "load, 1 000 changes into 1 MiB, $1" "$(median "$tool" load m1.ini changes.txt)" "$(median "$tool" set m1.ini "application 0" "key 0" x)" "one set on it"
}
figures "nobody holds it"
for f in k80 a64 k20in k80in m1; do hold "$f.ini"; done
figures "held open"
echo "saves of m1.ini during one load of 1 000 changes: $(saves m1.ini "$tool" load m1.ini changes.txt)"
echo "m1.ini: $(stat -c %s m1.ini) bytes"
