#!/usr/bin/env bash
# How fast pbxhost takes the exchange's lines while another program holds
# its database locked: pbxsim sends at a fixed rate (0: as fast as the link
# takes them) to pbxhost record, whose database is on a disk; after a few
# seconds of recording another program takes the database's exclusive lock
# and holds it. The intake during the lock is the growth of the trace file
# over the lock (every line the driver read is traced at once), next to
# what pbxsim sent meanwhile; once the lock is given back, every call traced
# must reach the database. One row per rate:
#
#   bench/intake_during_lock.sh [--lock-seconds N] [--rates "2000 4000 0"]
#
# PBX_BUILD_DIRECTORY names the build (default build/, built by
# scripts/build.sh when it holds no pbxhost); the databases go to a
# directory beside it (on the disk the build is on), removed at the end.
# The figures depend on the machine and on what else it does: the core
# count and the load are printed beside the table. Exit 1 when a call
# traced was not stored.
set -euo pipefail
cd "$(dirname "$0")/.."

lock_seconds=10
rates="2000 4000 0"
while [ $# -gt 0 ]; do
  case "$1" in
    --lock-seconds) lock_seconds=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    *) echo "usage: bench/intake_during_lock.sh [--lock-seconds N] [--rates \"2000 4000 0\"]" >&2; exit 2 ;;
  esac
done

build=${PBX_BUILD_DIRECTORY:-build}
if [ ! -x "$build/bin/pbxhost" ] || [ ! -x "$build/bin/pbxsim" ]; then
  PBX_BUILD_DIRECTORY=$build scripts/build.sh >/dev/null
fi
work=$(mktemp -d "$(cd "$build" && pwd)/intake-during-lock-XXXXXX")
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
trace_bytes() { stat -c %s "$1"/*-comm.trace 2>/dev/null | awk '{ bytes += $1 } END { print bytes + 0 }'; }
count_calls() { sqlite3 "$1" ".timeout 10000" "SELECT COUNT(*) FROM calls" 2>/dev/null || echo -1; }
# Every record line pbxsim sends is 112 bytes and its line end; the driver
# traces it with "HH:MM:SS: " in front.
sent_bytes_per_line=114 traced_bytes_per_line=124

# The outgoing external calls among the trace files' record lines (those
# pbxhost stores; the tie trunks are 12 and 13). A line carries no year:
# the driver takes this year, or last year for a month after the current
# one, so 29 February is a wrong date in most years and not stored.
traced_calls() {
  cat "$1"/*-comm.trace | awk 'BEGIN { RS = "\r\n" } length($0) == 122 { print substr($0, 11) }' |
    awk -v year="$(date +%Y)" -v month="$(date +%m)" '
      function leap(y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 }
      { type = substr($0, 21, 2); gsub(/ /, "", type)
        if (type != "" && substr(type, 1, 1) != "M") next
        trunk = substr($0, 100, 3) + 0
        if (trunk == 12 || trunk == 13) next
        end_month = substr($0, 1, 2) + 0
        if (end_month == 2 && substr($0, 3, 2) == "29" && !leap(end_month > month + 0 ? year - 1 : year)) next
        print }'
}

# One row: the rate asked, lines/s sent and traced before the lock, during
# it, how long the write-back took after it, and the calls stored.
measure() {
  local rate=$1 dir=$work/rate-$1
  mkdir -p "$dir/bin" "$dir/lib"
  cp "$build/bin/pbxhost" "$dir/bin/"
  cp -P "$build/lib/libpbxdrv.so" "$build"/lib/libpbxrt.so* "$dir/lib/"
  local db=$dir/calls.db capture=$dir/sent.txt
  "$build/bin/pbxsim" --listen 127.0.0.1:0 --rate "$rate" --seed 7 --wrong-date 0 --edge-dates 0 \
    --start 2025-01-01T00:00 --capture "$capture" >"$dir/sim.out" 2>"$dir/sim.err" &
  local sim_pid=$!
  children+=("$sim_pid")
  for _ in $(seq 200); do grep -q '^listening' "$dir/sim.out" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(sed -n 's/^listening 127.0.0.1://p' "$dir/sim.out")
  "$dir/bin/pbxhost" record --link "tcp:127.0.0.1:$port" --db "$db" --internal-lines "12,13" >/dev/null \
    2>"$dir/host.err" &
  local host_pid=$!
  children+=("$host_pid")
  # Three seconds of recording without a lock.
  for _ in $(seq 200); do [ "$(count_calls "$db")" -gt 0 ] && break; sleep 0.05; done
  local t0 s0 r0 t1 s1 r1
  t0=$(now_ms) s0=$(size_of "$capture") r0=$(trace_bytes "$dir/bin")
  sleep 3
  t1=$(now_ms) s1=$(size_of "$capture") r1=$(trace_bytes "$dir/bin")
  local sent_before=$(( (s1 - s0) * 1000 / sent_bytes_per_line / (t1 - t0) ))
  local traced_before=$(( (r1 - r0) * 1000 / traced_bytes_per_line / (t1 - t0) ))
  # The lock, held for lock_seconds from when it is taken.
  ( printf ".timeout 20000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n"
    for _ in $(seq 4000); do grep -q '^held' "$dir/lock.out" 2>/dev/null && break; sleep 0.005; done
    sleep "$lock_seconds"
    printf "SELECT 'giving back';\nCOMMIT;\n" ) | sqlite3 "$db" >"$dir/lock.out" 2>&1 &
  local lock_pid=$!
  for _ in $(seq 4000); do grep -q '^held' "$dir/lock.out" 2>/dev/null && break; sleep 0.005; done
  t0=$(now_ms) s0=$(size_of "$capture") r0=$(trace_bytes "$dir/bin")
  local stored_at_lock
  stored_at_lock=$(count_calls "$db")
  for _ in $(seq $(( lock_seconds * 1000 + 5000 ))); do grep -q '^giving back' "$dir/lock.out" && break; sleep 0.001; done
  t1=$(now_ms) s1=$(size_of "$capture") r1=$(trace_bytes "$dir/bin")
  wait "$lock_pid" || { echo "the lock failed: $(cat "$dir/lock.out")" >&2; return 1; }
  local sent_during=$(( (s1 - s0) * 1000 / sent_bytes_per_line / (t1 - t0) ))
  local traced_during=$(( (r1 - r0) * 1000 / traced_bytes_per_line / (t1 - t0) ))
  # The exchange stops; what waits is written back.
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  sleep 0.5
  local to_store stored=-1 written_back_ms
  to_store=$(traced_calls "$dir/bin" | wc -l)
  local previous=-1 still=0
  while [ "$stored" -lt "$to_store" ] && [ "$still" -lt 100 ]; do
    sleep 0.1
    previous=$stored
    stored=$(count_calls "$db")
    if [ "$stored" = "$previous" ]; then still=$(( still + 1 )); else still=0; fi
  done
  written_back_ms=$(( $(now_ms) - t1 ))
  kill -TERM "$host_pid"
  local host_exit=0
  wait "$host_pid" || host_exit=$?
  sqlite3 "$db" "SELECT trace_line FROM calls" | sort -u >"$dir/stored.txt"
  local lost
  lost=$(traced_calls "$dir/bin" | sort -u | comm -23 - "$dir/stored.txt" | wc -l)
  local asked=$rate
  [ "$rate" != 0 ] || asked="as fast as it can"
  printf '%-18s %10s %10s %12s %12s %13s %12s %16s %6s\n' "$asked" "$sent_before" "$traced_before" "$sent_during" \
    "$traced_during" "$stored_at_lock" "$(printf '%d.%d' $(( written_back_ms / 1000 )) $(( written_back_ms % 1000 / 100 )))" \
    "$(wc -l <"$dir/stored.txt")/$to_store" "$lost"
  if [ "$lost" -ne 0 ] || [ "$host_exit" -ne 0 ]; then
    echo "a call traced was not stored, or pbxhost ended with $host_exit: $(tail -3 "$dir/host.err")" >&2
    return 1
  fi
  rm -rf "$dir"
}

echo "pbxhost intake while the database is locked for $lock_seconds s, on $(df --output=source "$work" | tail -1) ($(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg))"
printf '%-18s %10s %10s %12s %12s %13s %12s %16s %6s\n' "pbxsim rate" "sent/s" "traced/s" "sent/s" "traced/s" \
  "calls stored" "write-back" "stored/to store" "lost"
printf '%-18s %10s %10s %12s %12s %13s %12s %16s %6s\n' "(lines/s)" "no lock" "no lock" "in the lock" \
  "in the lock" "at the lock" "after (s)" "" ""
status=0
for rate in $rates; do measure "$rate" || status=1; done
exit "$status"
