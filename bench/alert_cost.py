#!/usr/bin/env python3
"""What alert rules cost pbxhost record: the recording speed of a capture
with a rule that matches one call in a hundred, against the same capture
with no rule.

    bench/alert_cost.py BUILD_DIRECTORY [--calls N] [--runs N]

The capture is `pbxsim --stdio --count N --rate 0`, replayed through
`pbxhost record --link file:...` into a fresh database in /dev/shm (where
the database's syncs cost little, so the alerts' share shows most). The
rule is a duration rule whose limit is the 99th percentile of the calls'
durations, so that 1% of the stored calls match it; its alerts go to the
journal (standard error, discarded here) and the alerts table. Runs with and
without the rule take turns; the medians are compared.
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time


def record(build, work, capture, config, name):
    database = os.path.join(work, name + ".db")
    for leftover in (database, database + "-wal", database + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    shutil.rmtree(database + ".alerts", ignore_errors=True)
    # A fresh trace directory each run: the driver appends every line to
    # today's trace file, and a starting host reads what it holds.
    trace = os.path.join(work, "trace")
    shutil.rmtree(trace, ignore_errors=True)
    os.makedirs(trace)
    command = [os.path.join(work, "bin", "pbxhost"), "record", "--link", "file:" + capture, "--db", database,
               "--trace-dir", trace]
    if config:
        command += ["--config", config]
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started, database


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="pbxhost-alert-cost-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        # A copy of the build: the driver writes its trace files beside the program.
        os.makedirs(os.path.join(work, "bin"))
        shutil.copy(os.path.join(options.build, "bin", "pbxhost"), os.path.join(work, "bin"))
        shutil.copytree(os.path.join(options.build, "lib"), os.path.join(work, "lib"), symlinks=True)
        capture = os.path.join(work, "capture.txt")
        with open(capture, "wb") as out:
            subprocess.run([os.path.join(options.build, "bin", "pbxsim"), "--stdio", "--count", str(options.calls),
                            "--rate", "0", "--seed", "7"], check=True, stdout=out, stdin=subprocess.DEVNULL)
        _, database = record(options.build, work, capture, None, "first")
        with sqlite3.connect(database) as db:
            stored = db.execute("SELECT COUNT(*) FROM calls").fetchone()[0]
            limit = db.execute("SELECT duration_s FROM calls ORDER BY duration_s DESC LIMIT 1 OFFSET ?",
                               (stored // 100,)).fetchone()[0]
            matching = db.execute("SELECT COUNT(*) FROM calls WHERE duration_s > ?", (limit,)).fetchone()[0]
        config = os.path.join(work, "alerts.toml")
        with open(config, "w") as out:
            out.write('[[alert]]\nname = "long"\nkind = "duration"\nlimit = "%ds"\nrepeat = "1s"\n'
                      'to = ["journal"]\n' % limit)
        os.chmod(config, 0o600)
        plain, ruled, alerts = [], [], 0
        for _ in range(options.runs):
            plain.append(record(options.build, work, capture, None, "plain")[0])
            seconds, database = record(options.build, work, capture, config, "ruled")
            ruled.append(seconds)
            with sqlite3.connect(database) as db:
                alerts = db.execute("SELECT COUNT(*) FROM alerts").fetchone()[0]
        base, with_rule = statistics.median(plain), statistics.median(ruled)
        print(f"capture: {options.calls} record lines, {stored} calls stored; the rule (longer than {limit} s) "
              f"matches {matching} ({100.0 * matching / stored:.2f}%), {alerts} alerts said and stored")
        print(f"pbxhost record, median of {options.runs}: no rule {base:.3f} s ({stored / base:,.0f} calls/s), "
              f"with the rule {with_rule:.3f} s ({stored / with_rule:,.0f} calls/s): "
              f"{100.0 * (with_rule - base) / base:+.1f}%")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
