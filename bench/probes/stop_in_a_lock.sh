#!/usr/bin/env bash
# A stop signal while pbxhost waits out a database lock: pbxhost records
# RATE lines/s; SIGTERM or SIGINT comes STOP_MS ms into another program's
# 20 s lock of the database ("lock"), or STOP_MS ms after 3 s of recording
# without one ("nolock"). After the lock a new start stores what was kept.
#
#   bench/probes/stop_in_a_lock.sh TERM|INT lock|nolock [RATE] [STOP_MS]   (defaults 200 and 1700)
#
# Prints one line: how long pbxhost took to exit and its exit status, the
# calls sent before the stop, how many of them were lost (and of those, how
# many were traced but not stored) and doubled; then what pbxhost said of
# the stop, the spool and lost writes.
# The build is PBX_BUILD_DIRECTORY's (default build/ of the repository); the
# work goes to ${TMPDIR:-/tmp}/pbx-probe-*, removed at the end (KEEP=1 keeps it).
set -euo pipefail
source "$(dirname "$0")/probe_support.sh"
signal=$1 where=$2 rate=${3:-200} stop_ms=${4:-1700}
work=$(make_work_directory stop)
trap 'cleanup_children; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
install_host "$work"
db=$work/calls.db capture=$work/sent.txt
start_sim "$work/sim" --rate "$rate" --seed 23 --wrong-date 0 --edge-dates 0 --start 2025-01-01T00:00 --capture "$capture"
record=(record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13)
"$work/bin/pbxhost" "${record[@]}" >/dev/null 2>>"$work/host.err" & host_pid=$!; children+=("$host_pid")
sleep 3
if [ "$where" = lock ]; then
  start_lock "$db" 20 "$work/lock.out"; wait_for_line "$work/lock.out" '^held'
fi
sleep "$(printf '%d.%03d' $(( stop_ms / 1000 )) $(( stop_ms % 1000 )))"
t=$(now_ms); kill -"$signal" "$host_pid"; host_exit=0; wait "$host_pid" || host_exit=$?; took=$(( $(now_ms) - t ))
sent_at_stop=$(size_of "$capture")
[ "$where" = lock ] && { kill "$lock_pid" 2>/dev/null; wait "$lock_pid" 2>/dev/null || true; }
# The exchange stops; a new start (the lock given back) stores what was kept.
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
start_sim "$work/sim2" --rate 1 --count 1 --seed 24 --start 2025-01-01T00:00
"$work/bin/pbxhost" record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13 >/dev/null 2>>"$work/host.err" & host_pid=$!; children+=("$host_pid")
sleep 1; wait_quiet "$db"; kill -TERM "$host_pid"; wait "$host_pid" || true
head -c "$sent_at_stop" "$capture" >"$work/sent_before_stop.txt"
sent_lines "$work/sent_before_stop.txt" | cut -f 2 | outgoing_calls >"$work/sent_calls.txt"
traced_lines "$work/bin" | outgoing_calls >"$work/traced_calls.txt"
sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$work/stored.txt"
read -r lost doubled < <(compare_calls "$work/sent_calls.txt" "$work/stored.txt")
read -r traced_lost _ < <(compare_calls "$work/traced_calls.txt" "$work/stored.txt")
echo "SIG$signal $([ "$where" = lock ] && echo "$stop_ms ms into a 20 s lock" || echo "$stop_ms ms after 3 s of recording, no lock") at $rate lines/s: exit after $took ms, exit status $host_exit; calls sent before the stop $(wc -l <"$work/sent_calls.txt"), lost $lost (traced but not stored $traced_lost), doubled $doubled"
grep -i 'stop\|lost\|signal\|spool' "$work/host.err" | sed 's/[0-9]\{3,\}/N/g; s/^/  /' | sort | uniq -c | head -6
