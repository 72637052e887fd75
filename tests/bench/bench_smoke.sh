#!/usr/bin/env bash
# A short run of the benchmark programs and the references of bench/run,
# from a copy of the build in a directory of its own (the driver writes its
# trace files beside the program): each must run to its end without a
# failed check of its own, and the references must store and trace what
# pbxhost does from the same capture (bench/reference_check.py, the check
# bench/run makes of its own replays).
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
"$work/bin/command_mode_bench" --jobs=2 --byte-gap-ms=10 --benchmark_format=json >"$work/command.json"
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

# The alert engine's benchmark, and the comparison of pbxhost record with
# and without a rule on a small capture.
"$build/bin/alert_engine_bench" --benchmark_min_time=0.01 --benchmark_format=json >"$work/alerts.json"
grep -q '"run_name"' "$work/alerts.json" || fail "alerts: no benchmark ran"
grep -q '"error_occurred": true' "$work/alerts.json" && fail "alerts reported an error"
python3 "$source/bench/alert_cost.py" "$build" --calls 3000 --runs 1 | grep -q 'alerts said and stored' ||
  fail "alert_cost.py did not compare the runs"

# The references against pbxhost: a capture with the simulator's faults
# (every kind of line end, leading blanks, noise, control bytes, short
# lines, a last line cut off) for all of them, and lines that differ where
# the driver's reading has a rule of its own for the Python loader (the C++
# loader stores the record's bytes as they are, not as UTF-8).
cp "$source/bench/python_loader.py" "$work/bin/"
{
  "$work/bin/pbxsim" --stdio --count 200 --rate 0 --eol cr --blanks 1 --control 7 --noise 5 --short 9 </dev/null
  "$work/bin/pbxsim" --stdio --count 100 --rate 0 --seed 2 --eol lf --blanks 3 --short 4 </dev/null
  "$work/bin/pbxsim" --stdio --count 100 --rate 0 --seed 3 --control 3 --noise 2 </dev/null
  printf '12251701 00838   18    0000000003 0035'
} >"$work/faults.txt"
python3 "$source/tests/bench/odd_record_lines.py" >"$work/odd.txt"
python3 "$source/bench/reference_check.py" "$work/bin" "$work/faults.txt" || fail "a reference did other work than pbxhost"
python3 "$source/bench/reference_check.py" "$work/bin" "$work/odd.txt" python ||
  fail "the Python loader did other work than pbxhost"
