#!/usr/bin/env python3
"""pbxhost serve under load: a filtered page of calls and a month's report
on a store of 1,000,000 calls, 16 clients at once (wrk), and serve's memory.

    bench/serve_bench.py [--build DIRECTORY] [--calls N] [--seconds S] [--workers W]

Fills a fresh store in DIRECTORY/serve-bench/ (two years of calls from 300
extensions, priced in EUR; made once and kept for the next run), starts
`pbxhost serve` on a free loopback port and runs wrk with 16 connections
against each path for S seconds. Prints a table of requests per second and
the latency at the 50th, 90th and 99th percentile (and the time of the
first answer of each, before serve kept anything of it), and serve's peak
resident memory (VmHWM) after the runs. Use a Release build
(scripts/build.sh --type Release, or PBX_BUILD_DIRECTORY=build-release).
"""
import argparse
import os
import random
import re
import sqlite3
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fill(pbxhost, database, calls):
    if os.path.exists(database):
        with sqlite3.connect(database) as store:
            if store.execute("SELECT COUNT(*) FROM calls").fetchone()[0] == calls:
                return
        os.remove(database)
    print("filling %s with %d calls" % (database, calls), file=sys.stderr, flush=True)
    subprocess.run([pbxhost, "migrate", "--db", database], check=True, stdout=subprocess.DEVNULL)
    rng = random.Random(1)
    start = time.mktime((2025, 1, 1, 0, 0, 0, 0, 0, -1))
    span = 2 * 365 * 86400
    step = span / calls
    with sqlite3.connect(database) as store:
        store.execute("PRAGMA synchronous=OFF")
        rows = []
        for index in range(calls):
            moment = time.localtime(start + index * step + rng.random() * step)
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", moment)
            duration = rng.randint(5, 1800)
            pulses = duration // 30 + 1
            priced = rng.random() < 0.95
            rows.append(("default", stamp, duration, str(200 + rng.randrange(300)),
                         rng.choice(["0", "00", "01", "09"]) + str(rng.randrange(10 ** 7, 10 ** 8)), pulses, stamp,
                         pulses * 12 if priced else None, 2 if priced else None, "EUR" if priced else None))
            if len(rows) == 50000:
                store.executemany("INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, "
                                  "received_at, cost, cost_decimals, currency) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
                rows.clear()
        store.executemany("INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at, "
                          "cost, cost_decimals, currency) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
    with sqlite3.connect(database) as store:
        store.execute("ANALYZE")


def start_serve(pbxhost, database, directory, workers):
    settings = os.path.join(directory, "serve.toml")
    with open(settings, "w") as out:
        out.write("[serve]\nworkers = %d\nmax_connections = 256\n" % workers)
    errors = open(os.path.join(directory, "serve.err"), "w+")
    serve = subprocess.Popen([pbxhost, "serve", "--config", settings, "--db", database, "--port", "0"],
                             stderr=errors, stdout=subprocess.DEVNULL)
    for _ in range(400):
        errors.seek(0)
        found = re.search(r"serving http://127\.0\.0\.1:(\d+)/", errors.read())
        if found:
            return serve, int(found.group(1))
        time.sleep(0.05)
    sys.exit("serve did not start")


def milliseconds(text):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url, seconds):
    text = subprocess.run(["wrk", "-t4", "-c16", "-d%ds" % seconds, "--latency", url], check=True,
                          capture_output=True, text=True).stdout
    latency = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)$", text, re.M))
    if len(latency) < 4:
        sys.exit("wrk said:\n" + text)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return rate, {key: milliseconds(value) for key, value in latency.items()}, int(errors.group(1)) if errors else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-release"))
    parser.add_argument("--calls", type=int, default=1000000)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--workers", type=int, default=8)
    arguments = parser.parse_args()
    pbxhost = os.path.join(arguments.build, "bin", "pbxhost")
    directory = os.path.join(arguments.build, "serve-bench")
    os.makedirs(directory, exist_ok=True)
    database = os.path.join(directory, "calls.db")
    fill(pbxhost, database, arguments.calls)
    with sqlite3.connect(database) as store:
        busiest = store.execute("SELECT calling FROM calls WHERE start >= '2026-03-01' AND start < '2026-04-01' "
                                "GROUP BY calling ORDER BY COUNT(*) DESC LIMIT 1").fetchone()[0]
        month = store.execute("SELECT COUNT(*) FROM calls WHERE start >= '2026-03-01' AND start < '2026-04'"
                              ).fetchone()[0]
        deep = store.execute("SELECT id FROM calls ORDER BY start, id LIMIT 1 OFFSET 1000").fetchone()[0]
    serve, port = start_serve(pbxhost, database, directory, arguments.workers)
    base = "http://127.0.0.1:%d" % port
    paths = [
        ("page of calls, a month and an extension (API)",
         "/api/v1/calls?from=2026-03-01&to=2026-03-31&extension=%s" % busiest),
        ("page of calls, a month (HTML)", "/calls?from=2026-03-01&to=2026-03-31"),
        ("page of calls, 999,000 calls deep (API)", "/api/v1/calls?after=%d" % deep),
        ("page of calls, a month by cost, 1 EUR or more (API)",
         "/api/v1/calls?from=2026-03-01&to=2026-03-31&sort=cost&order=desc&min_cost=1"),
        ("a month's report per extension (API)", "/api/v1/report?from=2026-03-01&to=2026-03-31"),
        ("a month's report per day and extension (HTML, chart)", "/report?from=2026-03-01&to=2026-03-31&period=day"),
    ]
    results = []
    try:
        for name, path in paths:
            # The first answer: nothing of it kept from before (a report is kept
            # aside once summed, until a call is stored).
            first = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-w", "%{time_total}", base + path], check=True,
                                   capture_output=True, text=True).stdout
            results.append((name, path, float(first) * 1000) + run_wrk(base + path, arguments.seconds))
        with open("/proc/%d/status" % serve.pid) as status:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))
    finally:
        serve.terminate()
        serve.wait(timeout=10)
    print("%d calls in the store, %d of them in March 2026; %d cores, load %.2f; serve with %d workers; "
          "wrk -t4 -c16 -d%ds" % (arguments.calls, month, os.cpu_count(), os.getloadavg()[0], arguments.workers,
                                  arguments.seconds))
    print("| request | first answer ms | requests/s | p50 ms | p90 ms | p99 ms | non-2xx |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, path, first, rate, latency, errors in results:
        print("| %s | %.1f | %.0f | %.2f | %.2f | %.2f | %d |" % (name, first, rate, latency["50"], latency["90"],
                                                                  latency["99"], errors))
    print("serve's peak resident memory: %.1f MB" % (peak / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
