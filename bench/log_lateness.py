#!/usr/bin/env python3
"""How late pbxhost's lines reach a journal-like reader.

    bench/log_lateness.py [BUILD_DIR] [--rate LINES_PER_SECOND] [--count N]

Runs `pbxsim --listen` at the given rate (default 5 record lines a second)
and `pbxhost record` on it, with pbxhost's standard output and error on one
pipe and JOURNAL_STREAM naming that pipe, as under systemd. A relay between
the two notes when each record line leaves pbxsim's side; a reader notes
when the driver's message with that line arrives on the pipe. The lateness
of a line is the difference: an upper bound of the time from the driver's
Log callback to the reader, since it also holds the relay's copy and the
driver's reading of the line (well under a millisecond each).

Prints the median and the largest lateness, in milliseconds, and how many
lines were matched. BUILD_DIR defaults to ./build.
"""
import argparse
import os
import re
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_sim(build, rate, count):
    sim = subprocess.Popen([os.path.join(build, "bin/pbxsim"), "--listen", "127.0.0.1:0", "--rate", str(rate),
                            "--count", str(count), "--wrong-date", "0", "--edge-dates", "0", "--once"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = sim.stdout.readline()
    match = re.search(r":(\d+)\s*$", first)
    if match is None:
        sys.exit(f"pbxsim did not say its port: {first!r}")
    return sim, int(match.group(1))


def relay(listener, sim_port, sent, lock, done):
    """Copies pbxsim's bytes to pbxhost, noting when each record line passes."""
    host, _ = listener.accept()
    sim = socket.create_connection(("127.0.0.1", sim_port))
    pending = b""
    selector = selectors.DefaultSelector()
    selector.register(sim, selectors.EVENT_READ)
    selector.register(host, selectors.EVENT_READ)
    while not done.is_set():
        for key, _ in selector.select(timeout=0.2):
            try:
                chunk = key.fileobj.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                done.set()
                break
            if key.fileobj is host:
                sim.sendall(chunk)
                continue
            # Noted before it is passed on, so that the reader always finds it.
            now = time.monotonic()
            pending += chunk
            with lock:
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    text = line.rstrip(b"\r").decode("cp1250", "replace")
                    if text.strip():
                        sent.setdefault(text, now)
            host.sendall(chunk)
    host.close()
    sim.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--rate", type=float, default=5)
    parser.add_argument("--count", type=int, default=60)
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)

    work = tempfile.mkdtemp(prefix="pbxhost-lateness-")
    sim, sim_port = start_sim(options.build, options.rate, options.count)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sent, lock, done = {}, threading.Lock(), threading.Event()
    copier = threading.Thread(target=relay, args=(listener, sim_port, sent, lock, done), daemon=True)
    copier.start()

    read_end, write_end = os.pipe()
    status = os.fstat(write_end)
    environment = dict(os.environ, JOURNAL_STREAM=f"{status.st_dev}:{status.st_ino}")
    host = subprocess.Popen([os.path.join(options.build, "bin/pbxhost"), "record", "--link",
                             f"tcp:127.0.0.1:{listener.getsockname()[1]}", "--db", os.path.join(work, "pbxhost.db"),
                             "--trace-dir", work],
                            stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end, env=environment, cwd=work)
    os.close(write_end)

    arrived = {}
    lines = 0
    buffered = b""
    deadline = time.monotonic() + options.count / options.rate + 30
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        waiting = selectors.DefaultSelector()
        waiting.register(pipe, selectors.EVENT_READ)
        while len(arrived) < options.count and time.monotonic() < deadline:
            if not waiting.select(timeout=0.5):
                continue
            chunk = pipe.read(65536)
            now = time.monotonic()
            if not chunk:
                break
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                lines += 1
                text = line.decode("utf-8", "replace")
                with lock:
                    for record, sent_at in sent.items():
                        if record not in arrived and text.endswith(" " + record):
                            arrived[record] = now - sent_at
                            break
    host.terminate()
    host.wait()
    sim.wait()
    done.set()

    lateness = sorted(seconds * 1000 for seconds in arrived.values())
    if not lateness:
        sys.exit("no record line arrived")
    print(f"{len(lateness)} of {len(sent)} record lines matched, {lines} lines read, rate {options.rate:g}/s")
    print(f"lateness: median {statistics.median(lateness):.1f} ms, max {lateness[-1]:.1f} ms")


if __name__ == "__main__":
    main()
