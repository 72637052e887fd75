#!/usr/bin/env python3
"""Checks that the references of a replay did pbxhost's work on a capture.

What a replay leaves is read back: the stored calls (start, duration_s,
calling, called, pulses), for the Python loader also each call's other
columns (received_at aside) and the messages, and the trace file's lines
without their time prefix. bench/run checks the first replay of every
comparison this way; run on its own, it replays one capture with each
program in turn:

    reference_check.py BIN_DIRECTORY CAPTURE [REFERENCE...]

BIN_DIRECTORY holds pbxhost (its module in ../lib), minimal_loader and
python_loader.py; each writes its trace file there. The references are
"loader" and "python" (default: both). Exits 1,
saying what differs, when a reference did other work than pbxhost.
"""
import argparse
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

TRACE_FILE_NAME = re.compile(r"[0-9]{8}-comm\.trace")
TIME_PREFIX = re.compile(rb"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]: ")

# What each reference stores of pbxhost's rows.
CALLS = "SELECT start, duration_s, calling, called, pulses FROM calls ORDER BY id"
CALL_IDENTITIES = ("SELECT exchange, cost, cost_decimals, currency, trace_date, trace_line, trace_key, trace_occurrence"
                   " FROM calls ORDER BY id")
MESSAGES = "SELECT exchange, text, job_id FROM messages ORDER BY id"
STORED = {
    "loader": [CALLS],
    "python": [CALLS, CALL_IDENTITIES, MESSAGES],
}


def trace_files(directory):
    return sorted(name for name in os.listdir(directory) if TRACE_FILE_NAME.fullmatch(name))


def remove_trace_files(directory):
    for name in trace_files(directory):
        os.remove(os.path.join(directory, name))


def replay_result(database, trace_directory, queries):
    """What a replay left: the rows of each query, and each trace file's lines
    with their time prefix taken off (None for a line without its prefix or
    its CR LF)."""
    db = sqlite3.connect(f"file:{database}?mode=ro", uri=True)
    db.text_factory = lambda text: text.decode("utf-8", "backslashreplace")  # a text that is not UTF-8 differs
    rows = {query: db.execute(query).fetchall() for query in queries}
    db.close()
    traces = {}
    for name in trace_files(trace_directory):
        with open(os.path.join(trace_directory, name), "rb") as file:
            lines = file.read().split(b"\r\n")
        ends_with_line_end = lines.pop() == b""
        traces[name] = [line[10:] if TIME_PREFIX.match(line) else None for line in lines]
        if not ends_with_line_end:
            traces[name].append(None)
    return {"rows": rows, "traces": traces}


def first_difference(expected, got):
    for index, (one, other) in enumerate(zip(expected, got)):
        if one != other:
            return f"at {index + 1}: {one!r} against {other!r}"
    return f"{len(expected)} against {len(got)}"


def differences(reference, host, result):
    """What the reference's result has other than pbxhost's: one text a fault."""
    faults = []
    for query, rows in result["rows"].items():
        if rows != host["rows"][query]:
            faults.append(f"{reference}: {query}: {first_difference(host['rows'][query], rows)}")
    if not host["rows"][CALLS] or not host["traces"]:
        faults.append("pbxhost stored no call or traced no line: nothing to compare")
    if result["traces"].keys() != host["traces"].keys():
        faults.append(f"{reference}: trace files {sorted(result['traces'])} against {sorted(host['traces'])}")
    for name, lines in result["traces"].items():
        if None in lines:
            faults.append(f"{reference}: {name}: a line without its time prefix or its CR LF")
        elif lines != host["traces"].get(name, lines):
            faults.append(f"{reference}: {name}: {first_difference(host['traces'][name], lines)}")
    return faults


def queries_of(reference):
    if reference == "pbxhost":
        return sorted({query for queries in STORED.values() for query in queries})
    return STORED[reference]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bin_directory")
    parser.add_argument("capture")
    parser.add_argument("references", nargs="*", help=f"of {', '.join(STORED)} (default: all)")
    options = parser.parse_args()
    options.references = options.references or list(STORED)
    for name in options.references:
        if name not in STORED:
            parser.error(f"no reference {name!r}")
    directory, capture = os.path.abspath(options.bin_directory), os.path.abspath(options.capture)
    python = [sys.executable, os.path.join(directory, "python_loader.py")]
    commands = {
        "pbxhost": [os.path.join(directory, "pbxhost"), "record", "--link", "file:" + capture, "--db"],
        "loader": [os.path.join(directory, "minimal_loader"), capture],
        "python": [*python, capture],
    }
    results = {}
    with tempfile.TemporaryDirectory() as work:
        remove_trace_files(directory)
        for name in ["pbxhost", *options.references]:
            database = os.path.join(work, name.replace(" ", "") + ".db")
            subprocess.run([*commands[name], database], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
            results[name] = replay_result(database, directory, queries_of(name))
            remove_trace_files(directory)
    faults = [fault for name in options.references for fault in differences(name, results["pbxhost"], results[name])]
    for fault in faults:
        print(fault)
    if faults:
        return 1
    host = results["pbxhost"]["rows"]
    print(f"{', '.join(options.references)}: pbxhost's {len(host[CALLS])} calls, "
          f"{len(host[MESSAGES])} messages and {sum(map(len, results['pbxhost']['traces'].values()))} traced lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
