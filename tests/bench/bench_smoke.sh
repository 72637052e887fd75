#!/usr/bin/env bash
# A short run of the benchmark programs and the references of bench/run,
# from a copy of the build in a directory of its own (the driver writes its
# trace files beside the program): each must run to its end without a
# failed check of its own, and the two loaders must store exactly the calls
# pbxhost stores from the same capture.
#   bench_smoke.sh BUILD_DIRECTORY SOURCE_DIRECTORY
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/lib"
for program in pbxhost pbxsim minimal_loader host_intake_bench command_mode_bench driver_work_bench peak_memory; do
  cp "$build/bin/$program" "$work/bin/"
done
# The runtime with its links: the programs ask for it by its SONAME.
cp -P "$build"/lib/*.so* "$work/lib/"

fail() { echo "FAILED: $*"; exit 1; }

# The Google Benchmark programs: no benchmark may report an error.
"$work/bin/host_intake_bench" --lines=300 --benchmark_min_time=0.01 --benchmark_format=json >"$work/intake.json"
"$work/bin/driver_work_bench" --lines=300 --benchmark_min_time=0.01 --benchmark_format=json >"$work/work.json"
"$work/bin/command_mode_bench" --jobs=2 --benchmark_format=json >"$work/command.json"
for report in intake work command; do
  grep -q '"run_name"' "$work/$report.json" || fail "$report: no benchmark ran"
  if grep -q '"error_occurred": true' "$work/$report.json"; then
    grep '"error_message"' "$work/$report.json"
    fail "$report reported an error"
  fi
done
# The driver allocates nothing per line: over 300 lines only what a run
# allocates once shows.
for report in intake work; do
  python3 - "$work/$report.json" <<'CHECK' || fail "$report: the driver allocates per line"
import json, sys
for entry in json.load(open(sys.argv[1]))["benchmarks"]:
    if entry["allocations_per_line"] >= 0.5:
        sys.exit(f"{entry['name']}: {entry['allocations_per_line']:.2f} allocations per line")
CHECK
done
ls "$work"/bin/*-comm.trace >/dev/null 2>&1 && fail "a benchmark left a trace file behind"

# The references store the calls pbxhost stores.
"$work/bin/pbxsim" --stdio --count 300 --rate 0 </dev/null >"$work/capture.txt"
"$work/bin/pbxhost" record --link "file:$work/capture.txt" --db "$work/host.db" >/dev/null
"$work/bin/minimal_loader" "$work/capture.txt" "$work/loader.db"
python3 "$source/bench/python_loader.py" "$work/capture.txt" "$work/python.db"
query='SELECT start, duration_s, calling, called, pulses FROM calls ORDER BY id'
expected=$(sqlite3 "$work/host.db" "$query")
[ -n "$expected" ] || fail "pbxhost stored no call"
[ "$(sqlite3 "$work/loader.db" "$query")" = "$expected" ] || fail "minimal_loader stored other calls than pbxhost"
[ "$(sqlite3 "$work/python.db" "$query")" = "$expected" ] || fail "python_loader.py stored other calls than pbxhost"
echo "benchmarks and references ran; the loaders stored pbxhost's $(wc -l <<<"$expected") calls"
