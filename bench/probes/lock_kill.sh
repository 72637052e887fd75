#!/usr/bin/env bash
# pbxhost killed -9 early in a database lock: pbxhost records RATE lines/s
# from pbxsim; ROUNDS times another program locks the database for LOCK_S
# seconds and pbxhost is killed -9 between 0.5 and 3 s into the lock, then
# started again at once (still inside the lock). SEED sets the moments.
#
#   bench/probes/lock_kill.sh RATE [ROUNDS] [LOCK_S]      (defaults 5 and 20)
#
# Prints per round when the kill came and the lines/s pbxsim sent and
# pbxhost traced in the lock after the restart; then the lines and calls
# sent, traced and stored, the calls lost and doubled (against pbxsim's
# capture), those traced but not stored and those never read; the stop's
# milliseconds and exit status, and the commonest things pbxhost said.
# The build is PBX_BUILD_DIRECTORY's (default build/ of the repository); the
# work goes to ${TMPDIR:-/tmp}/pbx-probe-*, removed at the end (KEEP=1 keeps it).
set -euo pipefail
source "$(dirname "$0")/probe_support.sh"
rate=$1 rounds=${2:-5} lock_s=${3:-20}
work=$(make_work_directory lock-kill)
trap 'cleanup_children; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
install_host "$work"
db=$work/calls.db capture=$work/sent.txt
RANDOM=${SEED:-19}
start_sim "$work/sim" --rate "$rate" --seed 19 --wrong-date 0 --edge-dates 0 --start 2025-01-01T00:00 --capture "$capture"
record=(record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13 --read-timeout-ms 100 --reconnect-min-ms 20)
"$work/bin/pbxhost" "${record[@]}" >/dev/null 2>>"$work/host.err" & host_pid=$!; children+=("$host_pid")
sleep 3
intake=()
for round in $(seq "$rounds"); do
  start_lock "$db" "$lock_s" "$work/lock.out"
  wait_for_line "$work/lock.out" '^held'
  held=$(now_ms)
  kill_ms=$(( 500 + RANDOM % 2500 ))
  sleep "$(printf '%d.%03d' $(( kill_ms / 1000 )) $(( kill_ms % 1000 )))"
  kill -KILL "$host_pid"; wait "$host_pid" 2>/dev/null || true
  killed=$(( $(now_ms) - held ))
  "$work/bin/pbxhost" "${record[@]}" >/dev/null 2>>"$work/host.err" & host_pid=$!; children+=("$host_pid")
  t0=$(now_ms) s0=$(size_of "$capture") r0=$(trace_bytes "$work/bin")
  wait_for_line "$work/lock.out" '^giving back'
  t1=$(now_ms) s1=$(size_of "$capture") r1=$(trace_bytes "$work/bin")
  wait "$lock_pid"
  sent_rate=$(( (s1 - s0) * 1000 / 114 / (t1 - t0) )) traced_rate=$(( (r1 - r0) * 1000 / 124 / (t1 - t0) ))
  echo "round $round: killed ${killed} ms into the ${lock_s} s lock; after the restart, in the lock: sent $sent_rate lines/s, traced $traced_rate lines/s"
  intake+=("$traced_rate")
  sleep 2
done
sleep 2
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
wait_quiet "$db"
started=$(now_ms); kill -TERM "$host_pid"; host_exit=0; wait "$host_pid" || host_exit=$?; stop_ms=$(( $(now_ms) - started ))
sent_lines "$capture" | cut -f 2 >"$work/sent.txt.lines"
traced_lines "$work/bin" >"$work/traced.txt"
outgoing_calls <"$work/sent.txt.lines" >"$work/sent_calls.txt"
outgoing_calls <"$work/traced.txt" >"$work/traced_calls.txt"
sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$work/stored.txt"
read -r lost doubled < <(compare_calls "$work/sent_calls.txt" "$work/stored.txt")
read -r traced_lost traced_doubled < <(compare_calls "$work/traced_calls.txt" "$work/stored.txt")
never_read_lines=$(not_in "$work/sent.txt.lines" "$work/traced.txt")
never_read_calls=$(not_in "$work/sent_calls.txt" "$work/traced.txt")
echo "rate $rate lines/s, $rounds rounds of a $lock_s s lock: $(wc -l <"$work/sent.txt.lines") lines sent, $(wc -l <"$work/traced.txt") traced; $(wc -l <"$work/sent_calls.txt") calls sent, $(wc -l <"$work/stored.txt") stored"
echo "calls lost $lost of $(wc -l <"$work/sent_calls.txt") (doubled $doubled); traced but not stored $traced_lost; never read: $never_read_calls calls ($never_read_lines lines)"
echo "intake in the lock after each restart (lines/s): ${intake[*]}"
echo "stop on SIGTERM $stop_ms ms, exit $host_exit; host said: $(grep -c . "$work/host.err") lines, e.g.:"; sort "$work/host.err" | sed 's/[0-9]\+/N/g' | sort | uniq -c | sort -rn | head -8
