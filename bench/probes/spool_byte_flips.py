#!/usr/bin/env python3
"""A spool with one changed byte, written back by pbxhost itself: a 3-call
spool that pbxhost left (its database locked, its link a file of 3 record
lines) is damaged one byte at a time, by flipping a bit or by making the
byte a tab, and each copy is written back by a new pbxhost record run (its
link an empty file of the same name, its trace directory empty, so only the
spool can bring calls back). Also a record of a kind pbxhost does not know,
with a right length and checksum, after the first call.

   spool_byte_flips.py [WORKDIR]

WORKDIR holds bin/ and lib/ (pbxhost installed), clean.db (a database
without those calls), three.spool (the spool) and three.txt (its record
lines). Without it they are made first, from PBX_BUILD_DIRECTORY's build
(default build/ of the repository), in ${TMPDIR:-/tmp}/pbx-probe-spool-*,
removed at the end. Each run works in a directory of its own there too.

Prints per kind of change the runs, how many stored a wrong call, doubled
one, dropped one without a word or with a message naming the spool, moved
the rest aside to .bad, the calls stored per run and the exit statuses (a
run still going after 20 s is a hang, listed with the bytes changed); the
first run that stored a wrong call or dropped one silently; then the
unknown record's run and what pbxhost said of it, and what pbxhost said in
one run of a flipped bit."""
import collections, concurrent.futures, os, shutil, sqlite3, subprocess, sys, tempfile

spool_name = "calls.db.record.default.file_three.txt.spool"
repository = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_directory():
    build = os.environ.get("PBX_BUILD_DIRECTORY", "build")
    build = os.path.join(repository, build)
    for program in ("pbxhost", "pbxsim"):
        if not os.access(os.path.join(build, "bin", program), os.X_OK):
            sys.exit(f"no pbxhost and pbxsim in {build}: build them first (scripts/build.sh), or name the build in PBX_BUILD_DIRECTORY")
    return build


def prepare(work):
    """Makes WORKDIR's contents: pbxhost installed as the README says (the
    driver writes its trace files beside the program), a database, three
    outgoing calls from pbxsim, and the spool pbxhost leaves of them while
    another connection holds the database locked."""
    build = build_directory()
    os.makedirs(os.path.join(work, "bin"))
    os.makedirs(os.path.join(work, "lib"))
    shutil.copy(os.path.join(build, "bin", "pbxhost"), os.path.join(work, "bin"))
    for name in os.listdir(os.path.join(build, "lib")):
        if name == "libpbxdrv.so" or name.startswith("libpbxrt.so"):
            source = os.path.join(build, "lib", name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), os.path.join(work, "lib", name))
            else:
                shutil.copy(source, os.path.join(work, "lib"))
    host = os.path.join(work, "bin", "pbxhost")
    lines = subprocess.run([os.path.join(build, "bin", "pbxsim"), "--stdio", "--count", "40", "--rate", "0", "--seed", "7", "--wrong-date", "0",
                            "--edge-dates", "0", "--start", "2025-01-01T00:00"], stdin=subprocess.DEVNULL,
                           capture_output=True, check=True, timeout=60).stdout.split(b"\r\n")
    # The first three record lines pbxhost stores as calls, found by a trial run.
    trial = os.path.join(work, "trial")
    os.makedirs(os.path.join(trial, "tr"))
    open(os.path.join(trial, "forty.txt"), "wb").write(b"\r\n".join(lines))
    subprocess.run([host, "record", "--link", "file:forty.txt", "--db", "calls.db", "--trace-dir", "tr"], cwd=trial,
                   capture_output=True, check=True, timeout=60)
    stored = [row[0].encode("latin-1") for row in
              sqlite3.connect(os.path.join(trial, "calls.db")).execute("SELECT trace_line FROM calls ORDER BY id")]
    three = [line for line in lines if any(line.endswith(call) for call in stored)][:3]
    if len(three) != 3:
        sys.exit(f"pbxsim's 40 lines gave {len(stored)} calls, not 3 or more")
    shutil.rmtree(trial)
    open(os.path.join(work, "three.txt"), "wb").write(b"".join(line + b"\r\n" for line in three))
    # A database of no calls, then the three recorded while it is locked: they wait in the spool.
    os.mkdir(os.path.join(work, "tr"))
    empty = os.path.join(work, "empty.txt")
    open(empty, "wb").close()
    subprocess.run([host, "record", "--link", "file:empty.txt", "--db", "clean.db", "--trace-dir", "tr"], cwd=work,
                   capture_output=True, check=True, timeout=60)
    os.remove(empty)
    shutil.copy(os.path.join(work, "clean.db"), os.path.join(work, "calls.db"))
    lock = sqlite3.connect(os.path.join(work, "calls.db"), isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")
    subprocess.run([host, "record", "--link", "file:three.txt", "--db", "calls.db", "--trace-dir", "tr"], cwd=work,
                   capture_output=True, timeout=60)
    lock.execute("ROLLBACK")
    lock.close()
    left = os.path.join(work, spool_name)
    if not os.path.exists(left):
        sys.exit("pbxhost left no spool of the three calls beside its locked database")
    os.rename(left, os.path.join(work, "three.spool"))
    for name in os.listdir(work):
        if name.startswith("calls.db"):
            os.remove(os.path.join(work, name))
    shutil.rmtree(os.path.join(work, "tr"), ignore_errors=True)

def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF

def run(bytes_, label):
    d = tempfile.mkdtemp(prefix="pbx-probe-spool-run-")
    try:
        os.mkdir(os.path.join(d, "tr"))
        shutil.copy(os.path.join(work, "clean.db"), os.path.join(d, "calls.db"))
        open(os.path.join(d, spool_name), "wb").write(bytes_)
        open(os.path.join(d, "three.txt"), "wb").close()
        try:
            p = subprocess.run([os.path.join(work, "bin/pbxhost"), "record", "--link", "file:three.txt", "--db", "calls.db",
                                "--trace-dir", "tr"], cwd=d, capture_output=True, timeout=20)
        except subprocess.TimeoutExpired as e:
            # Still running after 20 s (subprocess.run has killed it): a hang.
            p = subprocess.CompletedProcess(e.cmd, "hung", b"", e.stderr or b"")
        stored = subprocess.run(["sqlite3", os.path.join(d, "calls.db"), "SELECT trace_line FROM calls"],
                                capture_output=True, text=True, encoding="latin-1").stdout.splitlines()
        err = p.stderr.decode("latin-1")
        said = "spool" in err and any(w in err for w in ("damaged", "moved", "not match", "cut short", "unknown", "kind", "record at byte"))
        bad = any(n.endswith(".bad") for n in os.listdir(d))
        left = os.path.exists(os.path.join(d, spool_name))
        return dict(label=label, exit=p.returncode, stored=stored, said=said, bad=bad, left=left, err=err)
    finally:
        shutil.rmtree(d)

def main():
    global spool, recorded
    spool = open(os.path.join(work, "three.spool"), "rb").read()
    recorded = set(l.split("\t")[13] for l in open(os.path.join(work, "three.spool"), encoding="latin-1").read().splitlines()[1:])
    # Checks the checksum as pbxhost computes it, on the first record.
    first = spool.split(b"\n")[1]
    body, length, check = first.rsplit(b"\t", 2)
    assert int(length) == len(body) and int(check, 16) == crc32c(body), "checksum not understood"
    cases = []
    for offset in range(len(spool)):
        b = bytearray(spool); b[offset] ^= 1 << (offset % 8); cases.append((bytes(b), "flip", offset))
        if spool[offset] != 9:
            b = bytearray(spool); b[offset] = 9; cases.append((bytes(b), "tab", offset))
    results = collections.defaultdict(list)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for (data, kind, offset), r in zip(cases, pool.map(lambda c: run(c[0], c[1]), cases)):
            results[kind].append((offset, r))
    for kind, rows in results.items():
        wrong = sum(1 for _, r in rows if any(s not in recorded for s in r["stored"]))
        doubled = sum(1 for _, r in rows if len(r["stored"]) != len(set(r["stored"])))
        dropped_silently = sum(1 for _, r in rows if len(set(r["stored"])) < 3 and not r["said"])
        dropped_said = sum(1 for _, r in rows if len(set(r["stored"])) < 3 and r["said"])
        exits = collections.Counter(r["exit"] for _, r in rows)
        hung = [offset for offset, r in rows if r["exit"] == "hung"]
        stored_counts = collections.Counter(len(r["stored"]) for _, r in rows)
        moved = sum(1 for _, r in rows if r["bad"])
        print(f"{kind}: {len(rows)} runs of one changed byte ({'bit flipped' if kind == 'flip' else 'byte made a tab'}): "
              f"wrong call stored {wrong}, doubled {doubled}, a call dropped without a word {dropped_silently}, "
              f"dropped with a message {dropped_said}, rest moved aside (.bad) {moved}; calls stored per run {dict(sorted(stored_counts.items()))}; exit {dict(exits)}")
        if hung:
            print(f"  hung (still running after 20 s) at bytes {hung}; first: {next(r for o, r in rows if o == hung[0])}")
        for offset, r in rows:
            if any(s not in recorded for s in r["stored"]) or (len(set(r["stored"])) < 3 and not r["said"]):
                print(f"  fault at byte {offset}: {r}")
                break
    # A record of a kind this pbxhost does not know (a newer one's), whole and checked, between the first and the second call.
    lines = spool.split(b"\n")
    body = b"Z\t1\t9\tsomething new"
    unknown = body + b"\t" + str(len(body)).encode() + b"\t" + format(crc32c(body), "08x").encode()
    data = b"\n".join(lines[:2] + [unknown] + lines[2:])
    r = run(data, "unknown")
    print(f"unknown kind: exit {r['exit']}, calls stored {len(r['stored'])} of 3, moved aside {r['bad']}, spool left {r['left']}")
    print("  said: " + r["err"].strip().replace("\n", "\n  said: "))
    # Samples of what pbxhost says for a damaged record.
    sample = next(r for _, r in results["flip"] if r["said"])
    print("sample of a flip: exit " + str(sample["exit"]) + "; said: " + sample["err"].strip().replace("\n", " | ")[:600])

if len(sys.argv) > 1:
    work = sys.argv[1]
    main()
else:
    work = tempfile.mkdtemp(prefix="pbx-probe-spool-")
    try:
        prepare(work)
        main()
    finally:
        shutil.rmtree(work)
