#!/usr/bin/env bash
# Jobs per second of `pbxhost command` against pbxsim's command port over
# loopback TCP: queues JOBS allow and bar jobs in a fresh database, times
# `pbxhost command --until-idle` over them and checks that each job ended
# done and that the exchange executed each change once.
#
#   scripts/bench-jobs.sh [JOBS [BUILD_DIRECTORY]] [-- PBXHOST_OPTIONS...]
#
# JOBS defaults to 50, BUILD_DIRECTORY to build (built by scripts/build.sh
# when it holds no pbxhost yet). PBXHOST_OPTIONS go to `pbxhost command`,
# e.g. `-- --read-timeout-ms 1000` to compare settings.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=50
build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then jobs=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then shift; fi
if [ ! -x "$build/bin/pbxhost" ]; then
  PBX_BUILD_DIRECTORY=$build scripts/build.sh >/dev/null
fi

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/pbxsim" --listen 127.0.0.1:0 --mode commands --verbose >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/sim.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening 127.0.0.1://p' "$work/sim.out")

for index in $(seq "$jobs"); do
  if [ $((index % 2)) -eq 0 ]; then verb=bar; else verb=allow; fi
  "$build/bin/pbxhost" "$verb" $((1000 + index)) --db "$work/jobs.db" >/dev/null
done

start=$(date +%s%N)
"$build/bin/pbxhost" command --link "tcp:127.0.0.1:$port" --db "$work/jobs.db" --until-idle "$@" \
  >"$work/host.out" 2>"$work/host.err"
end=$(date +%s%N)

done_jobs=$(sqlite3 "$work/jobs.db" "SELECT COUNT(*) FROM jobs WHERE state = 'done'")
executed=$(grep -c ' executed$' "$work/sim.err" || true)
elapsed_ms=$(( (end - start) / 1000000 ))
awk -v jobs="$jobs" -v done_jobs="$done_jobs" -v executed="$executed" -v ms="$elapsed_ms" 'BEGIN {
  printf "jobs %d, done %d, changes executed %d, %.1f s, %.2f jobs/s, %.0f ms per job\n",
         jobs, done_jobs, executed, ms / 1000, jobs * 1000 / ms, ms / jobs
}'
if [ "$done_jobs" -ne "$jobs" ] || [ "$executed" -ne "$jobs" ]; then
  echo "bench-jobs: not every job was done exactly once" >&2
  exit 1
fi
