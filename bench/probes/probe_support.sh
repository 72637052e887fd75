#!/usr/bin/env bash
# What the probe scripts beside this file share (sourced, not run). The
# checks are the ones scripts/soak.sh makes: pbxsim's capture (--capture) is
# the truth of what the exchange sent, the trace files are what pbxhost
# read, the stored trace_line is what it kept.
#
# PBX_BUILD_DIRECTORY names the build whose pbxhost, pbxsim and libraries
# are probed (default: build/ of this repository; a relative name is taken
# from the repository's top). Each probe works in a directory of its own,
# ${TMPDIR:-/tmp}/pbx-probe-NAME-XXXXXX, removed at the end (KEEP=1 keeps
# it), and ends only the processes it started, by their pid.
repository=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${PBX_BUILD_DIRECTORY:-build}
case "$build" in /*) ;; *) build=$repository/$build ;; esac
if [ ! -x "$build/bin/pbxhost" ] || [ ! -x "$build/bin/pbxsim" ]; then
  echo "no pbxhost and pbxsim in $build: build them first (scripts/build.sh), or name the build in PBX_BUILD_DIRECTORY" >&2
  exit 2
fi
# The probe's working directory, named after it ($1).
make_work_directory() { mktemp -d "${TMPDIR:-/tmp}/pbx-probe-$1-XXXXXX"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
trace_bytes() { stat -c %s "$1"/*-comm.trace 2>/dev/null | awk '{ bytes += $1 } END { print bytes + 0 }'; }
count_calls() { sqlite3 "$1" ".timeout 5000" "SELECT COUNT(*) FROM calls" 2>/dev/null || echo -1; }
# pbxhost installed as the README says: the driver writes its trace files
# beside the program, so each probe gets a copy of its own.
install_host() {
  mkdir -p "$1/bin" "$1/lib"
  cp "$build/bin/pbxhost" "$1/bin/"
  cp -P "$build/lib/libpbxdrv.so" "$build"/lib/libpbxrt.so* "$1/lib/"
}
children=()
# Ends the processes this probe started and that still run as its children
# (a pid already waited for may belong to someone else by now).
cleanup_children() {
  local pid output
  for output in "${lock_outputs[@]}"; do children+=("$(cat "$output.writer" 2>/dev/null)"); done
  for pid in "${children[@]}"; do
    [ -n "$pid" ] && [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$$" ] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
start_sim() {
  local out=$1; shift
  "$build/bin/pbxsim" --listen 127.0.0.1:0 "$@" >"$out.out" 2>"$out.err" &
  sim_pid=$!
  children+=("$sim_pid")
  for _ in $(seq 200); do grep -q '^listening' "$out.out" 2>/dev/null && break; sleep 0.05; done
  sim_port=$(sed -n 's/^listening 127.0.0.1://p' "$out.out")
  [ -n "$sim_port" ] || { echo "pbxsim did not start: $(cat "$out.err")" >&2; exit 1; }
}
wait_quiet() {
  local stored=-1 previous quiet=0
  while [ "$quiet" -lt 2 ]; do
    sleep 1; previous=$stored; stored=$(count_calls "$1")
    if [ "$stored" = "$previous" ]; then quiet=$(( quiet + 1 )); else quiet=0; fi
  done
}
# Another program holds the write lock of $1 for $2 s from when it has it;
# "held" in $3 then. The pid of what feeds it is kept in $3.writer.
lock_outputs=()
start_lock() {
  local db=$1 seconds=$2 out=$3
  : >"$out"
  lock_outputs+=("$out")
  ( echo "$BASHPID" >"$out.writer"
    printf ".timeout 20000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n"
    for _ in $(seq 4000); do grep -q '^held' "$out" && break; sleep 0.005; done
    sleep "$seconds"
    printf "SELECT 'giving back';\nCOMMIT;\n" ) | sqlite3 "$db" >"$out" 2>&1 &
  lock_pid=$!
  children+=("$lock_pid")
}
wait_for_line() { for _ in $(seq 6000); do grep -q "$2" "$1" && return 0; sleep 0.005; done; return 1; }
sent_lines() {
  local complete=0
  [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' \n')" = 0d0a ] && complete=1
  awk -v complete="$complete" 'BEGIN { RS = "\r\n" }
       function emit() { if (length(held) >= 112) printf "%d\t%s\n", offset, substr(held, length(held) - 111) }
       { if (NR > 1) emit(); held = $0; offset += length($0) + 2 }
       END { if (NR > 0 && complete) emit() }' "$1"
}
traced_lines() { cat "$1"/*-comm.trace 2>/dev/null | awk 'BEGIN { RS = "\r\n" } length($0) == 122 { print substr($0, 11) }'; }
outgoing_calls() {
  awk -v year="$(date +%Y)" -v month="$(date +%m)" '
       function trim(text) { gsub(/^ +| +$/, "", text); return text }
       function leap(y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 }
       { type = trim(substr($0, 21, 2))
         if (type != "" && substr(type, 1, 1) != "M") next
         trunk = substr($0, 100, 3) + 0
         if (trunk == 12 || trunk == 13) next
         end_month = substr($0, 1, 2) + 0
         if (end_month == 2 && substr($0, 3, 2) == "29" && !leap(end_month > month + 0 ? year - 1 : year)) next
         print }'
}
# "LOST DOUBLED" of the lines in $1 against the lines in $2.
compare_calls() {
  awk 'FILENAME == ARGV[1] { wanted[$0] = 1; next } { seen[$0]++ }
       END { for (line in wanted) { if (!(line in seen)) lost++; else if (seen[line] > 1) doubled += seen[line] - 1 }
             print lost + 0, doubled + 0 }' "$1" "$2"
}
# Lines of $1 not in $2.
not_in() { awk 'FILENAME == ARGV[1] { have[$0] = 1; next } !($0 in have) { n++ } END { print n + 0 }' "$2" "$1"; }
