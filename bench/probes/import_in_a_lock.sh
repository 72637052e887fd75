#!/usr/bin/env bash
# import-trace beside a recording host, in a lock: pbxhost records 100
# lines/s; TIMES times another program locks the database for 3 s, and 1 s
# into the lock import-trace of today's trace file starts. At the end every
# call sent is compared with the stored ones.
#
#   bench/probes/import_in_a_lock.sh [TIMES]              (default 8)
#
# Prints one line: calls sent and stored, doubled, second occurrences,
# lost (and traced but not stored), imports that failed, the calls the
# imports stored before the host did, each import's milliseconds, and the
# host's exit status.
# The build is PBX_BUILD_DIRECTORY's (default build/ of the repository); the
# work goes to ${TMPDIR:-/tmp}/pbx-probe-*, removed at the end (KEEP=1 keeps it).
set -euo pipefail
source "$(dirname "$0")/probe_support.sh"
times=${1:-8}
work=$(make_work_directory import)
trap 'cleanup_children; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
install_host "$work"
db=$work/calls.db capture=$work/sent.txt
start_sim "$work/sim" --rate 100 --seed 51 --wrong-date 0 --edge-dates 0 --start 2025-01-01T00:00 --capture "$capture"
"$work/bin/pbxhost" record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13 --read-timeout-ms 100 \
  >/dev/null 2>"$work/host.err" & host_pid=$!; children+=("$host_pid")
sleep 2
imported=0 failed=0 import_ms=()
for round in $(seq "$times"); do
  start_lock "$db" 3 "$work/lock.out"; wait_for_line "$work/lock.out" '^held'
  sleep 1
  trace=$(printf '%s\n' "$work"/bin/*-comm.trace | tail -1)
  t=$(now_ms)
  if "$work/bin/pbxhost" import-trace "$trace" --db "$db" --internal-lines 12,13 >"$work/import.out" 2>&1; then
    imported=$(( imported + $(sed -n 's/.* lines, \([0-9]*\) calls\{0,1\} stored.*/\1/p' "$work/import.out" | head -1) + 0 ))
  else failed=$(( failed + 1 )); cat "$work/import.out" >&2; fi
  import_ms+=("$(( $(now_ms) - t ))")
  wait "$lock_pid"
  sleep 1
done
sleep 1
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
wait_quiet "$db"
kill -TERM "$host_pid"; host_exit=0; wait "$host_pid" || host_exit=$?
sent_lines "$capture" | cut -f 2 | outgoing_calls >"$work/sent_calls.txt"
traced_lines "$work/bin" | outgoing_calls >"$work/traced_calls.txt"
sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$work/stored.txt"
read -r lost doubled < <(compare_calls "$work/sent_calls.txt" "$work/stored.txt")
read -r traced_lost _ < <(compare_calls "$work/traced_calls.txt" "$work/stored.txt")
second=$(sqlite3 "$db" "SELECT COUNT(*) FROM calls WHERE trace_occurrence > 1")
echo "import 1 s into a 3 s lock, $times times, beside a host recording 100 lines/s: $(wc -l <"$work/sent_calls.txt") calls sent, $(wc -l <"$work/stored.txt") stored; doubled $doubled, second occurrences $second, lost $lost (traced but not stored $traced_lost); imports failed $failed, stored $imported calls the host had not stored yet; import times (ms) ${import_ms[*]}; host exit $host_exit"
