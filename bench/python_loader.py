#!/usr/bin/env python3
"""The straightforward Python loader, what a pbxhost replay is measured against.

The script a user would write to do pbxhost's work on a capture of the
record port, with Python's standard library alone:

  * read the capture line by line (a line ends with CR, LF or CR LF) and
    keep of each line what the driver keeps: no control bytes, no leading
    blanks nor a lone character before a blank, at most 112 characters, a
    blank appended to a shorter line;
  * append every line to the day's trace file beside this script, as the
    driver does: open for appending, one write of "HH:MM:SS: ", the line and
    CR LF, close;
  * cut the columns of every line long enough to be a call record;
  * store the rows pbxhost stores for the line (store_rows below: the
    driver's warnings about it as messages, and the call) in tables of
    pbxhost's schema, with pbxhost's PRAGMAs (WAL, synchronous=FULL,
    foreign keys on) and SQLite's default page cache; each call is
    committed at once, with the warnings before it.

The driver's other reports (a line received, the line, what call it was)
are pbxhost's log, not its store; the loader keeps no log. Internal lines
are not known to it (pbxhost's default: none), so a call on any trunk
counts as external. pbxhost's other tables are left out: the jobs, the
schema's version, and the status row of the host that pbxhost rewrites
every few seconds.

    python_loader.py CAPTURE DATABASE
"""
import datetime
import hashlib
import os
import re
import sqlite3
import sys
import time

LINE_CAPACITY = 112
FULL_LINE_LENGTH = 65  # the appended blank counted
CONTROL_BYTES = dict.fromkeys(range(0x20))  # for str.translate: dropped
TRIMMED = "".join(map(chr, [*range(0x01, 0x21), *range(0x80, 0x100)]))  # off both ends of a field
NUMBER = re.compile(r"[ \t\n\v\f\r]*([+-]?[0-9]+)")
# The letters of the bytes above 0x7F, for str.translate; each of the five
# bytes Windows-1250 leaves undefined is the C1 control of its value.
WINDOWS_1250 = {byte: bytes([byte]).decode("cp1250", "ignore") or chr(byte) for byte in range(0x80, 0x100)}

# The driver's warnings, as pbxhost stores them.
TOO_SHORT = "Primljeni su podaci premale dužine"
PARTIAL = "Primljen je dio paketa podataka:"
WRONG_DATE = "Primljeno je - Razgovor s pogrešnim datumom, sa broja %s, pozvano %s, impulsi %d"

# pbxhost's tables for what a replay stores, and their indexes: the calls
# with every column pbxhost gives them, and the messages; every row belongs
# to pbxhost's default exchange.
EXCHANGE = "default"
SCHEMA = """
CREATE TABLE IF NOT EXISTS calls (
  id INTEGER PRIMARY KEY, start TEXT NOT NULL, duration_s INTEGER NOT NULL, calling TEXT NOT NULL,
  called TEXT NOT NULL, pulses INTEGER NOT NULL, received_at TEXT NOT NULL, cost INTEGER, cost_decimals INTEGER,
  currency TEXT, trace_date TEXT, trace_line TEXT, trace_occurrence INTEGER, exchange TEXT NOT NULL, trace_key BLOB);
CREATE UNIQUE INDEX IF NOT EXISTS calls_by_identity ON calls (trace_key, trace_occurrence);
CREATE INDEX IF NOT EXISTS calls_by_start ON calls (start);
CREATE INDEX IF NOT EXISTS calls_by_calling ON calls (calling, start);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, stamp TEXT NOT NULL, text TEXT NOT NULL, job_id INTEGER, logged_at TEXT NOT NULL,
  exchange TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_of_jobs ON messages (job_id, id) WHERE job_id IS NOT NULL;
"""


def kept_line(raw):
    """What the driver keeps of a line as read (one character per byte)."""
    line = raw.translate(CONTROL_BYTES)
    while line[:1] == " " or line[1:2] == " ":
        line = line[1:] if line[0] == " " else line[2:]
    return line[:LINE_CAPACITY]


def stored_text(text):
    """Windows-1250 text (one character per byte) as pbxhost stores it."""
    return text if text.isascii() else text.translate(WINDOWS_1250)


def number(text):
    """The number at the start of the text, blanks before it skipped; 0 when there is none."""
    if text.isdecimal():  # digits alone (one character per byte: 0-9), as a column mostly holds
        return int(text)
    found = NUMBER.match(text)
    return int(found.group(1)) if found else 0


def field(line, begin, end):
    return line[begin:end].strip(TRIMMED)


def interpret(line, now):
    """A full line's call when it is an outgoing external call: (start,
    duration_s, calling, called, pulses), else None; and the driver's warning
    about the line, if any: (warning, call)."""
    called, calling = (stored_text(field(line, *columns)) for columns in ((34, 54), (55, 65)))
    pulses = number(field(line, 15, 19))
    month, day, hour, minute = (number(line[at:at + 2]) for at in (0, 2, 4, 6))
    # A record has no year: a month later than this one is last year's.
    year = now.tm_year - 1 if month > now.tm_mon else now.tm_year
    try:
        end = datetime.datetime(year, month, day, hour, minute)
    except ValueError:
        return WRONG_DATE % (calling, called, pulses), None
    if field(line, 20, 22)[:1] not in ("", "M"):  # the call type: not outgoing
        return None, None
    # Seconds, or tenths of a minute when the second column is blank.
    seconds = 6 * number(line[12]) if line[13] == " " else number(line[12:14])
    duration = number(line[9]) * 3600 + number(line[10:12]) * 60 + seconds
    start = end - datetime.timedelta(seconds=duration)
    return None, (start.isoformat(" "), duration, calling, called, pulses)


def store_rows(db, stamp, warnings, call, line_text):
    """The rows pbxhost stores for one line: the driver's warnings about it,
    each a message, and, for an outgoing external call, the call with the
    line that brought it, which identifies it: the how-manieth such line of
    the exchange and the day it is, indexed by a key of 16 bytes (BLAKE2b of
    the exchange, the day and the line). A call is committed at once, with
    the warnings before it."""
    db.executemany("INSERT INTO messages (exchange, stamp, text, logged_at) VALUES (?, ?, ?, ?)",
                   [(EXCHANGE, stamp, text, stamp) for text in warnings])
    if call is not None:
        day = stamp[:10]
        key = hashlib.blake2b(f"{EXCHANGE}\0{day}\0{line_text}\0".encode(), digest_size=16).digest()
        db.execute("INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at, trace_date,"
                   " trace_line, trace_key, trace_occurrence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                   " (SELECT COALESCE(MAX(trace_occurrence), 0) + 1 FROM calls WHERE trace_key = ?))",
                   (EXCHANGE, *call, stamp, day, line_text, key, key))
        db.commit()


def append_to_trace(directory, stamp, line):
    """The day's trace file gets the line as the driver writes it: open for
    appending, one write, close."""
    name = stamp[0:4] + stamp[5:7] + stamp[8:10] + "-comm.trace"
    with open(f"{directory}/{name}", "ab") as trace:
        trace.write(f"{stamp[11:]}: {line}\r\n".encode("latin-1"))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: python_loader.py CAPTURE DATABASE")
    capture_path, database = sys.argv[1:]
    directory = os.path.dirname(os.path.abspath(__file__))

    db = sqlite3.connect(database)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("PRAGMA foreign_keys=ON")
    db.executescript(SCHEMA)

    # One character per byte, and every line end (CR, LF, CR LF) read as "\n".
    with open(capture_path, encoding="latin-1", newline=None) as capture:
        for raw in capture:
            line = kept_line(raw)
            if not line:
                continue
            now = time.localtime()
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", now)
            ended = raw.endswith("\n")
            if ended and len(line) < LINE_CAPACITY:
                line += " "
            append_to_trace(directory, stamp, line)
            text = stored_text(line)
            call = None
            if not ended:  # the capture stops in the middle of the line: the part kept with its warning
                warnings = [PARTIAL, text]
            elif len(line) < FULL_LINE_LENGTH:
                warnings = [TOO_SHORT]
            else:
                warning, call = interpret(line, now)
                warnings = [warning] if warning else []
            store_rows(db, stamp, warnings, call, text)
    db.commit()
    db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
