#!/usr/bin/env bash
# A full disk, then space given back: the database and the spool on an 8 MB
# tmpfs (in a mount namespace of this script's own: needs `unshare -rm`),
# filled to the last block while pbxhost records 300 lines/s. After FULL_S
# seconds full, 1.7 MB is freed at once (seven 256 kB filler files); the
# exchange sends on for CATCH_S seconds; then pbxhost is stopped (SIGTERM),
# started again, the exchange stops, and what was sent is compared with
# what is stored. Then the rest of the filler goes, the tmpfs grows to
# 64 MB (GROW=0: it stays at 8 MB), pbxhost starts a third time and the
# calls are compared again.
#
#   bench/probes/full_disk_freed.sh [FULL_S] [CATCH_S]    (defaults 20 and 30)
#
# Prints the calls stored while full, those behind when the space came, the
# calls stored in CATCH_S and when it caught up; each stop's milliseconds
# and exit status; calls lost and doubled after the second and the third
# start; what each run said most often; and the sizes of the database, its
# log and the spool on the tmpfs before the third start and at the end.
# The build is PBX_BUILD_DIRECTORY's (default build/ of the repository); the
# work goes to ${TMPDIR:-/tmp}/pbx-probe-*, removed at the end (KEEP=1 keeps it).
set -euo pipefail
if [ -z "${PROBE_INSIDE:-}" ]; then exec env PROBE_INSIDE=1 unshare -rm bash "$0" "$@"; fi
source "$(dirname "$0")/probe_support.sh"
full_s=${1:-20} catch_s=${2:-30}
work=$(make_work_directory full-disk)
trap 'cleanup_children; umount "$work/small" 2>/dev/null; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
install_host "$work"
mkdir -p "$work/small"
mount -t tmpfs -o size=8m,mode=0700 tmpfs "$work/small"
db=$work/small/calls.db capture=$work/sent.txt
start_sim "$work/sim" --rate 300 --seed 31 --wrong-date 0 --edge-dates 0 --start 2025-01-01T00:00 --capture "$capture"
record=(record --link "tcp:127.0.0.1:$sim_port" --db "$db" --internal-lines 12,13 --read-timeout-ms 100)
"$work/bin/pbxhost" "${record[@]}" >/dev/null 2>"$work/host.err" & host_pid=$!; children+=("$host_pid")
for _ in $(seq 200); do [ "$(count_calls "$db")" -gt 100 ] && break; sleep 0.1; done
mkdir -p "$work/small/filler"; piece=0
while dd if=/dev/zero of="$work/small/filler/$piece" bs=256k count=1 2>/dev/null; do piece=$(( piece + 1 )); done
for _ in $(seq 300); do grep -q full "$work/host.err" && break; sleep 0.1; done
at_full=$(count_calls "$db"); sleep "$full_s"; during_full=$(( $(count_calls "$db") - at_full ))
traced_calls() { traced_lines "$work/bin" | outgoing_calls | wc -l; }
stored_at_free=$(count_calls "$db"); behind_at_free=$(( $(traced_calls) - stored_at_free ))
freed=0; for p in $(seq 0 6); do freed=$(( freed + $(size_of "$work/small/filler/$p") )); rm "$work/small/filler/$p"; done
t=$(now_ms); caught=-1
for _ in $(seq $(( catch_s * 2 ))); do
  sleep 0.5
  if [ "$caught" -lt 0 ] && [ "$(count_calls "$db")" -ge "$(traced_calls)" ]; then caught=$(( $(now_ms) - t )); fi
done
stored_after=$(count_calls "$db"); behind_after=$(( $(traced_calls) - stored_after ))
t=$(now_ms); kill -TERM "$host_pid"; host_exit=0; wait "$host_pid" || host_exit=$?; stop_ms=$(( $(now_ms) - t ))
"$work/bin/pbxhost" "${record[@]}" >/dev/null 2>"$work/host2.err" & host_pid=$!; children+=("$host_pid")
sleep 5
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
sleep 2
t=$(now_ms); kill -TERM "$host_pid"; host2_exit=0; wait "$host_pid" || host2_exit=$?; stop2_ms=$(( $(now_ms) - t ))
compare() {
  sent_lines "$capture" | cut -f 2 >"$work/sent.lines"
  outgoing_calls <"$work/sent.lines" >"$work/sent_calls.txt"
  traced_lines "$work/bin" | outgoing_calls >"$work/traced_calls.txt"
  sqlite3 "$db" "SELECT trace_line FROM calls ORDER BY id" >"$work/stored.txt"
  read -r lost doubled < <(compare_calls "$work/sent_calls.txt" "$work/stored.txt")
  read -r traced_lost _ < <(compare_calls "$work/traced_calls.txt" "$work/stored.txt")
}
compare
echo "fulldisk, 1.7 MB freed at once: $(wc -l <"$work/sent.lines") lines sent at 300 lines/s, $(wc -l <"$work/sent_calls.txt") calls"
echo "  full for $full_s s: $during_full calls stored meanwhile, $behind_at_free calls behind when $(( freed / 1024 )) kB were freed; then $(( stored_after - stored_at_free )) calls stored in $catch_s s; caught up after ${caught} ms (-1: not within $catch_s s), $behind_after behind then"
echo "  SIGTERM then: $stop_ms ms, exit $host_exit; a second start on the still full disk, the exchange stopped after 5 s: stop $stop2_ms ms, exit $host2_exit; lost then $lost of $(wc -l <"$work/sent_calls.txt") (traced but not stored $traced_lost), doubled $doubled"
echo "  first run said:"; sed 's/\/tmp\/[^ ]*\///g; s/^/    /' "$work/host.err" | sort | uniq -c | sort -rn | head -12
echo "  second run said:"; sed 's/\/tmp\/[^ ]*\///g; s/^/    /' "$work/host2.err" | sort | uniq -c | sort -rn | head -10
echo "  on the tmpfs before the third start: $(du -k "$work/small"/calls.db* | awk '{ printf "%s %s kB, ", $2, $1 }' | sed 's#/tmp/[^ ]*/##g')$(du -sk "$work/small/filler" | cut -f 1) kB filler, $(df -k "$work/small" | awk 'NR == 2 { print $4 }') kB free"
rm -rf "$work/small/filler"
[ "${GROW:-1}" = 0 ] || mount -o remount,size=64m "$work/small"
"$work/bin/pbxhost" "${record[@]}" >/dev/null 2>"$work/host3.err" & host_pid=$!; children+=("$host_pid")
sleep 2; wait_quiet "$db"
t=$(now_ms); kill -TERM "$host_pid"; host3_exit=0; wait "$host_pid" || host3_exit=$?; stop3_ms=$(( $(now_ms) - t ))
compare
echo "  the filler removed and the tmpfs grown to 64 MB, a third start: stop $stop3_ms ms, exit $host3_exit; lost $lost of $(wc -l <"$work/sent_calls.txt") (traced but not stored $traced_lost), doubled $doubled, $(wc -l <"$work/stored.txt") stored"
echo "  on the tmpfs at the end: $(du -k "$work/small"/calls.db* | awk '{ printf "%s %s kB, ", $2, $1 }' | sed 's#/tmp/[^ ]*/##g')$(df -k "$work/small" | awk 'NR == 2 { print $4 }') kB free"
echo "  third run said:"; sed 's/\/tmp\/[^ ]*\///g; s/^/    /' "$work/host3.err" | sort | uniq -c | sort -rn | head -8
