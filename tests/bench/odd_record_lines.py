#!/usr/bin/env python3
"""Writes a capture of record lines that differ from one outgoing call's
line where the driver's reading has a rule of its own (how a line is kept,
cut into columns, dated, converted from Windows-1250), to check that a
reference stores and traces what pbxhost does. The line ends take turns:
CR LF, CR, LF."""
import sys

CALL = b"12251701 00838   18    0000000003 00352951926994       241                        000018 001 00 00 003      2.16"


def changed(at, value):
    line = bytearray(CALL)
    line[at:at + len(value)] = value
    return bytes(line)


LINES = [
    CALL,
    CALL,  # the day's second such line: its call's occurrence is 2
    changed(34, b"9\x80\x81\x83\x88\x90\x98\\\x7f\xe8\x9a\xbe\xf0\xff9"),  # undefined bytes, a backslash, DEL
    changed(55, b"\x8a\xe8 12\\3"),  # the calling number trimmed of bytes above 0x7F
    changed(10, b"-5"),  # a negative duration: the start after the end
    changed(9, b"0083 "),  # tenths of a minute
    changed(9, b"1 -3 "),
    changed(0, b"13"),  # no such month, day, hour, minute
    changed(0, b"0230"),
    changed(0, b"0229"),  # a leap day, in a year that may not have one
    changed(4, b"24"),
    changed(6, b"-1"),
    changed(2, b"00"),
    changed(0, b"0131"),  # this year or last, by the month
    changed(0, b"1130"),
    changed(20, b"I "),  # not outgoing: incoming, internal, a lower-case m
    changed(20, b"L "),
    changed(20, b"m "),
    changed(20, b"MA"),
    changed(15, b"+7  "),  # pulses with a sign, with a letter
    changed(15, b" -3 "),
    changed(15, b"12x4"),
    changed(99, b"   "),  # no trunk, a trunk trimmed away
    changed(99, b"\xe8\xe8\xe8"),
    b"X " + CALL,  # a lone character before a blank, twice; leading blanks
    b"A B " + CALL,
    b"   " + CALL,
    CALL + b"TOO LONG",  # cut at 112 characters
    CALL[:64],  # full with its appended blank
    CALL[:63],  # one short of full
    CALL[:70],  # full, the trunk past its end
    CALL[:65] + b"\x01\x02",  # control bytes dropped
    b"   ",  # nothing kept of these
    b"\x01\x02\x03",
    b"X ",
    b"X",  # a line of one character, too short
]
LINE_ENDS = [b"\r\n", b"\r", b"\n"]

sys.stdout.buffer.write(b"".join(line + LINE_ENDS[index % 3] for index, line in enumerate(LINES)))
