#!/usr/bin/env python3
"""The plain Python loader, what a host replay is measured against.

Reads a capture of the record port and stores every outgoing external call
in the same calls table as pbxhost's, with the standard sqlite3 module and
pbxhost's PRAGMAs (WAL, synchronous=FULL), committing after every call. No
trace file, no messages.

    python_loader.py CAPTURE DATABASE
"""
import calendar
import sqlite3
import sys
import time

LINE_CAPACITY = 112
FULL_LINE_LENGTH = 65
CUTS = (8, 14, 19, 22, 33, 54, 65, 81, 88, 92, 95, 98, 102)
DAYS = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)
TRIMMED = bytes(range(0x01, 0x21)) + bytes(range(0x80, 0x100))


def columns(line, at, width):
    text = line[at:at + width].strip(b" ")
    digits = 0
    while digits < len(text) and 48 <= text[digits] <= 57:
        digits += 1
    return int(text[:digits]) if digits else 0


def field(line, at):
    end = next(cut for cut in CUTS if cut > at)
    return line[at:end].strip(TRIMMED).decode("cp1250", "replace")


def call_of(line, now):
    """The row of an outgoing external call, or None."""
    month = columns(line, 0, 2)
    year = now.tm_year - 1 if month > now.tm_mon else now.tm_year
    day, hour, minute = columns(line, 2, 2), columns(line, 4, 2), columns(line, 6, 2)
    if not 1 <= month <= 12 or hour > 23 or minute > 59 or day < 1:
        return None
    if day > DAYS[month - 1] + (1 if month == 2 and calendar.isleap(year) else 0):
        return None
    call_type = field(line, 20)
    if call_type and call_type[0] != "M":
        return None
    seconds = 6 * columns(line, 12, 1) if line[13] == 32 else columns(line, 12, 2)
    duration = columns(line, 9, 1) * 3600 + columns(line, 10, 2) * 60 + seconds
    start = calendar.timegm((year, month, day, hour, minute, 0)) - duration
    return (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start)), duration, field(line, 55),
            field(line, 34), columns(field(line, 15).encode(), 0, 20),
            time.strftime("%Y-%m-%d %H:%M:%S", now))


def lines_of(capture):
    line = bytearray()
    for byte in capture:
        if byte in (13, 10):
            if line:
                if len(line) < LINE_CAPACITY:
                    line.append(32)
                yield bytes(line)
                line.clear()
        elif byte == 32 and len(line) <= 1:
            line.clear()
        elif byte >= 32 and len(line) < LINE_CAPACITY:
            line.append(byte)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: python_loader.py CAPTURE DATABASE")
    with open(sys.argv[1], "rb") as file:
        capture = file.read()
    db = sqlite3.connect(sys.argv[2])
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("PRAGMA foreign_keys=ON")
    db.execute("CREATE TABLE IF NOT EXISTS calls (id INTEGER PRIMARY KEY, start TEXT NOT NULL,"
               " duration_s INTEGER NOT NULL, calling TEXT NOT NULL, called TEXT NOT NULL,"
               " pulses INTEGER NOT NULL, received_at TEXT NOT NULL)")
    for line in lines_of(capture):
        if len(line) < FULL_LINE_LENGTH:
            continue
        row = call_of(line, time.localtime())
        if row is not None:
            db.execute("INSERT INTO calls (start, duration_s, calling, called, pulses, received_at)"
                       " VALUES (?, ?, ?, ?, ?, ?)", row)
            db.commit()
    db.close()


if __name__ == "__main__":
    main()
