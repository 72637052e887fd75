// pbxhost record, the real program against the real pbxsim: over loopback
// TCP, over a pseudo-terminal opened as a serial port, through the listening
// link, and from a capture file. Every outgoing external call lands in table
// `calls` exactly once, nothing else does, every line reaches the trace file
// once, and a lost link is opened again without losing or doubling a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>
#include <atomic>
#include <thread>

#include "host/queue/write_queue.h"
#include "host/store/sqlite/sqlite_connection.h"
#include "host_test_support.h"
#include "relay.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

// Generated records without impossible dates, so that which calls are stored
// does not depend on the day the test runs, and from a fixed exchange clock,
// so that two runs of pbxsim send the same bytes whenever they start.
std::vector<std::string> RecordOptions(const std::string& seed, const std::string& count) {
    return {"--rate",       "0", "--count",      count, "--seed",  seed,
            "--wrong-date", "0", "--edge-dates", "0",   "--start", "2024-12-31T23:00"};
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The driver's reports of a record line, in what pbxhost printed: a record
// line's reports go to the log only.
int64_t ReportedRecords(const std::string& printed) {
    return static_cast<int64_t>(Occurrences(printed, " Primljeno je - "));
}

class RecordMode : public Installation {
protected:
    // Waits until the driver has reported every line sent and the last
    // call (stored just after its message) has landed, then checks what was
    // stored and traced.
    void ExpectEverythingOnce(const SentRecords& sent, Process& pbxhost) {
        const bool reported = WaitFor([&] {
            return (ReportedRecords(pbxhost.out()) >= static_cast<int64_t>(sent.lines.size()) &&
                    CountRows(db, "calls") >= static_cast<int64_t>(sent.outgoing.size())) ||
                   HasEnded(pbxhost);
        });
        ASSERT_TRUE(reported) << "reported " << ReportedRecords(pbxhost.out()) << " of " << sent.lines.size() << "\n"
                              << pbxhost.err();
        EXPECT_EQ(ReportedRecords(pbxhost.out()), static_cast<int64_t>(sent.lines.size()));
        ExpectStoredExactly(db, sent);
        ExpectTracedOnce(TraceText(), sent);
    }

    // Messages on standard output: each line a local time stamp and UTF-8 text.
    void ExpectStampedUtf8Messages(const std::string& out) {
        const std::vector<std::string> lines = SplitLines(out);
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.size() > 20 && IsStamp(line.substr(0, 19)) && line[19] == ' ' && line[20] != ' ') << line;
        }
        EXPECT_NE(out.find("početak"), std::string::npos) << "Windows-1250 text shown as UTF-8";
        EXPECT_TRUE(Query(db, "SELECT 1 FROM messages WHERE text LIKE '%početak%' LIMIT 1").empty())
            << "a call's report is the log's, not the store's";
    }
};

TEST_F(RecordMode, OverTcpStoresEachOutgoingCallOnceAndStopsOnSigterm) {
    const std::vector<std::string> options = RecordOptions("11", "40");
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    ASSERT_EQ(sent.lines.size(), 40u);
    ASSERT_GT(sent.incomingOrInternal, 0) << "the sample must hold calls that are not stored";
    ASSERT_GT(sent.overTieTrunks, 0);
    ASSERT_GT(sent.outgoing.size(), 10u);

    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0"}, options));
    const int port = SimPort(sim);
    Process& pbxhost = StartHost({"record", "--link", "tcp:127.0.0.1:" + std::to_string(port), "--db", db,
                                  "--read-timeout-ms", "100", "--internal-lines", "12,13"});
    ExpectEverythingOnce(sent, pbxhost);

    const int64_t tookMs = StopWith(pbxhost, SIGTERM);
    EXPECT_GE(tookMs, 0) << "pbxhost did not end after SIGTERM";
    EXPECT_LT(tookMs, 1000);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    ExpectStampedUtf8Messages(pbxhost.out());

    // The stored calls as the user looks at them.
    ASSERT_EQ(RunHost({"calls", "--csv", "--db", db}), 0) << lastErr;
    const std::vector<std::string> csv = SplitLines(lastOut);
    ASSERT_EQ(csv.size(), sent.outgoing.size() + 1);
    EXPECT_EQ(csv[0], "id,start,duration_s,calling,called,pulses,received_at,cost,currency,priced,negative_duration");
    EXPECT_NE(csv[1].find("," + sent.outgoing[0].calling + "," + sent.outgoing[0].called + ","), std::string::npos)
        << csv[1];
    int64_t pulses = 0;
    for (const SentCall& call : sent.outgoing) {
        pulses += call.pulses;
    }
    ASSERT_EQ(RunHost({"report", "--db", db}), 0) << lastErr;
    const std::vector<std::string> report = SplitLines(lastOut);
    ASSERT_FALSE(report.empty());
    const std::vector<std::string> total = Words(report.back());
    ASSERT_EQ(total.size(), 6u) << report.back();
    EXPECT_EQ(total[0], "total");
    EXPECT_EQ(total[1], std::to_string(sent.outgoing.size()));
    EXPECT_EQ(total[3], std::to_string(pulses));
    EXPECT_EQ(total[4], "-") << "no tariff, no cost";
    EXPECT_EQ(total[5], std::to_string(sent.outgoing.size())) << "every call unpriced";
}

// Another program holds the database's write lock (a report tool in a long
// transaction, say) for longer than pbxhost's busy time-out, while the
// exchange goes on sending: pbxhost says so once, keeps reading, and stores
// every call once, in order, as soon as the lock is given back.
TEST_F(RecordMode, DatabaseLockedLongerThanTheBusyTimeOutLosesNoCall) {
    std::vector<std::string> options = RecordOptions("4", "60");
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    options[1] = "8";  // lines a second, so that the exchange goes on sending through the lock
    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0"}, options));
    const int port = SimPort(sim);
    const std::string link = "tcp:127.0.0.1:" + std::to_string(port);
    Process& pbxhost =
        StartHost({"record", "--link", link, "--db", db, "--read-timeout-ms", "100", "--internal-lines", "12,13"});
    ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") >= 2; })) << pbxhost.err();
    const std::string spool = SpoolOf(db, "record", link);
    {
        DatabaseHolder holder(db);
        ASSERT_TRUE(holder.held());
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        EXPECT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
        EXPECT_TRUE(std::filesystem::exists(spool));
    }
    ExpectEverythingOnce(sent, pbxhost);
    const std::string notes = pbxhost.err();
    EXPECT_EQ(Occurrences(notes, "database is locked"), 1u) << notes;
    EXPECT_EQ(Occurrences(notes, "works again"), 1u) << notes;
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    EXPECT_FALSE(std::filesystem::exists(spool));
}

// A replay that ends while the database is still locked leaves its calls in
// the spool (exit 1, said); the next start writes them first, once.
TEST_F(RecordMode, SpoolLeftAtTheEndIsWrittenByTheNextStartOnce) {
    const std::string capture = SimOutput(RecordOptions("5", "20"));
    const SentRecords sent = ReadSentRecords(capture, {12, 13});
    WriteFile(root + "/capture.txt", capture, 0644);
    WriteFile(root + "/empty.txt", "", 0644);
    ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0) << lastErr;  // creates the database
    const std::string link = "file:" + root + "/capture.txt";
    {
        DatabaseHolder holder(db);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(RunHost({"record", "--link", link, "--db", db, "--internal-lines", "12,13"}), 1);
    }
    EXPECT_EQ(ReportedRecords(lastOut), 20);
    const std::string spool = SpoolOf(db, "record", link);
    EXPECT_NE(lastErr.find("waits in " + spool), std::string::npos) << lastErr;
    EXPECT_EQ(CountRows(db, "calls"), 0);
    // The same host, the same link: its spool is its own, and written first.
    // (Its tie trunks are the same too: the calls it finds in its trace
    // file but not in the store are told from others by them.)
    WriteFile(root + "/capture.txt", "", 0644);
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(RunHost({"record", "--link", link, "--db", db, "--internal-lines", "12,13"}), 0) << lastErr;
        ExpectStoredExactly(db, sent);
        EXPECT_FALSE(std::filesystem::exists(spool));
    }
}

// Killed while the database is locked: every call the driver had handed
// over is in the spool, synced, and reaches the database at the next start.
TEST_F(RecordMode, CrashWhileTheDatabaseIsLockedLosesNoCallHandedOver) {
    std::vector<std::string> options = RecordOptions("6", "80");
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    options[1] = "40";
    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0"}, options));
    const int port = SimPort(sim);
    int64_t handedOver = 0;
    const std::string link = "tcp:127.0.0.1:" + std::to_string(port);
    {
        DatabaseHolder holder(db, /*create=*/true);
        ASSERT_TRUE(holder.held());
        // The schema is in place before the lock, so pbxhost opens its store.
        Process& pbxhost =
            StartHost({"record", "--link", link, "--db", db, "--read-timeout-ms", "100", "--internal-lines", "12,13"});
        const auto spooledCalls = [&] {
            return static_cast<int64_t>(Occurrences(ReadFile(SpoolOf(db, "record", link)), "\nC\t"));
        };
        ASSERT_TRUE(WaitFor([&] { return spooledCalls() >= 5 || HasEnded(pbxhost); })) << pbxhost.err();
        handedOver = spooledCalls();
        kill(pbxhost.pid, SIGKILL);
        WaitExit(pbxhost);
    }
    ASSERT_GE(handedOver, 5);
    // The same host started again finds its spool, while its exchange is away.
    kill(sim.pid, SIGKILL);
    WaitExit(sim);
    Process& again = StartHost({"record", "--link", link, "--db", db, "--reconnect-min-ms", "50"});
    ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") >= handedOver || HasEnded(again); })) << again.err();
    EXPECT_GE(StopWith(again, SIGTERM), 0);
    EXPECT_EQ(again.exitCode, 0) << again.err();
    const Rows stored = Query(db, "SELECT calling, called FROM calls ORDER BY id");
    ASSERT_GE(static_cast<int64_t>(stored.size()), handedOver);
    ASSERT_LE(stored.size(), sent.outgoing.size());
    for (size_t index = 0; index < stored.size(); ++index) {
        EXPECT_EQ(stored[index], (std::vector<std::string>{sent.outgoing[index].calling, sent.outgoing[index].called}))
            << "the calls are the first ones sent, in order, each once";
    }
}

// A small tmpfs of our own, in a mount namespace of this test process (and
// the pbxhost it starts), so the machine's mounts are left alone. False
// when the system does not let us (no root, no namespaces).
bool MountSmallFileSystem(const std::string& directory, const std::string& size) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", directory.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
}

// Fills the file system of `path` to the last page; the file is `path`.
void FillUp(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string chunk(4096, 'x');
    while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {}
    close(fd);
}

// The disk the database lives on fills up while the exchange goes on
// sending (and the spool beside it cannot be written either): what comes
// waits in memory and is stored, once and in order, when room is made.
TEST_F(RecordMode, FullFileSystemLosesNoCallOnceThereIsRoomAgain) {
    std::vector<std::string> options = RecordOptions("8", "60");
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    const std::string small = root + "/small";
    std::filesystem::create_directory(small);
    const std::string smallDb = small + "/pbxhost.db";
    if (!MountSmallFileSystem(small, "2m")) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    options[1] = "10";
    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0"}, options));
    const int port = SimPort(sim);
    db = smallDb;  // ExpectEverythingOnce looks here
    Process& pbxhost = StartHost({"record", "--link", "tcp:127.0.0.1:" + std::to_string(port), "--db", db,
                                  "--read-timeout-ms", "100", "--internal-lines", "12,13"});
    ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") >= 2; })) << pbxhost.err();
    FillUp(small + "/filler");
    ASSERT_TRUE(WaitFor([&] { return pbxhost.err().find("full") != std::string::npos || HasEnded(pbxhost); }))
        << pbxhost.err();
    const int64_t before = CountRows(db, "calls");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(CountRows(db, "calls"), before) << "nothing is stored while the disk is full";
    EXPECT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
    std::filesystem::remove(small + "/filler");
    ExpectEverythingOnce(sent, pbxhost);
    const std::string notes = pbxhost.err();
    EXPECT_EQ(Occurrences(notes, "database or disk is full"), 1u) << notes;
    EXPECT_EQ(Occurrences(notes, "works again"), 1u) << notes;
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    umount2(small.c_str(), MNT_DETACH);
}

// A start after an outage, on a disk given back only part of its room: the
// spool an earlier run left (the database locked then) holds more calls
// than the log may grow by before SQLite takes it back itself, and the room
// freed is more than the calls need but less than that. The log must stay
// small from the first write, or it takes the last free space and leaves
// its own checkpoint none: then nothing is stored and the spool is left.
TEST_F(RecordMode, StartOnADiskGivenBackPartOfItsRoomStoresTheSpoolLeftThere) {
    const std::string capture = SimOutput(RecordOptions("12", "7000"));
    const SentRecords sent = ReadSentRecords(capture, {12, 13});
    const std::string small = root + "/small";
    std::filesystem::create_directory(small);
    if (!MountSmallFileSystem(small, "16m")) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    db = small + "/pbxhost.db";
    WriteFile(root + "/capture.txt", capture, 0644);
    const std::string link = "file:" + root + "/capture.txt";
    ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0) << lastErr;
    {
        DatabaseHolder holder(db);
        ASSERT_TRUE(holder.held());
        ASSERT_EQ(RunHost({"record", "--link", link, "--db", db, "--internal-lines", "12,13"}), 1) << lastErr;
    }
    const std::string spool = SpoolOf(db, "record", link);
    ASSERT_EQ(Occurrences(ReadFile(spool), "\nC\t"), sent.outgoing.size());
    WriteFile(root + "/capture.txt", "", 0644);
    // Full to the last page, then part of the filler given back.
    const std::string filler = small + "/filler";
    FillUp(filler);
    // About 2 MB is what the calls need here; SQLite lets its log grow to about 4 MB.
    constexpr off_t givenBack = off_t{3} << 20;
    ASSERT_EQ(truncate(filler.c_str(), static_cast<off_t>(std::filesystem::file_size(filler)) - givenBack), 0);
    EXPECT_EQ(RunHost({"record", "--link", link, "--db", db, "--internal-lines", "12,13"}), 0) << lastErr;
    ExpectStoredExactly(db, sent);
    EXPECT_FALSE(std::filesystem::exists(spool)) << lastErr;
    EXPECT_EQ(lastErr.find("lost"), std::string::npos) << lastErr;
    umount2(small.c_str(), MNT_DETACH);
}

// Under a permissive umask the dialled numbers stay private: the database
// and the files SQLite makes beside it are the owner's alone, the trace
// files readable by the owner's group too.
TEST_F(RecordMode, FilesItCreatesAreNotReadableByEveryone) {
    const mode_t previous = umask(0002);
    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0"}, RecordOptions("9", "5")));
    const int port = SimPort(sim);
    Process& pbxhost = StartHost({"record", "--link", "tcp:127.0.0.1:" + std::to_string(port), "--db", db,
                                  "--read-timeout-ms", "100", "--internal-lines", "12,13"});
    umask(previous);
    ASSERT_TRUE(WaitFor([&] { return ReportedRecords(pbxhost.out()) == 5; })) << pbxhost.err();
    const auto modeOf = [](const std::string& file) {
        struct stat info {};
        return stat(file.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
    };
    for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
        EXPECT_EQ(modeOf(file), 0600) << file;
    }
    int traces = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/bin")) {
        if (entry.path().string().find("-comm.trace") != std::string::npos) {
            EXPECT_EQ(modeOf(entry.path().string()), 0640) << entry.path();
            ++traces;
        }
    }
    EXPECT_GE(traces, 1);
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
}

TEST_F(RecordMode, OverPseudoTerminalAsSerialPortWithFramesAndStopsOnSigint) {
    const std::vector<std::string> options = Joined(RecordOptions("5", "25"), {"--framed", "--noise", "4"});
    const SentRecords sent = ReadSentRecords(Unframe(SimOutput(options)), {12, 13});
    ASSERT_EQ(sent.lines.size(), 25u);
    ASSERT_GT(sent.incomingOrInternal + sent.overTieTrunks, 0);

    Process& sim = StartSim(Joined({"--pty"}, options));
    const std::string device = SimPty(sim);
    ASSERT_FALSE(device.empty());
    Process& pbxhost = StartHost({"record", "--link", "serial:" + device + ",9600,8N1", "--framed", "--db", db,
                                  "--read-timeout-ms", "100", "--internal-lines", "12 13"});
    ExpectEverythingOnce(sent, pbxhost);

    const int64_t tookMs = StopWith(pbxhost, SIGINT);
    EXPECT_GE(tookMs, 0) << "pbxhost did not end after SIGINT";
    EXPECT_LT(tookMs, 1000);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
}

TEST_F(RecordMode, TcpLinkDroppedByTheExchangeIsOpenedAgainWithoutLosingOrDoublingALine) {
    const std::vector<std::string> options = RecordOptions("7", "30");
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    ASSERT_EQ(sent.lines.size(), 30u);

    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0", "--drop", "7", "--verbose"}, options));
    const int port = SimPort(sim);
    Process& pbxhost =
        StartHost({"record", "--link", "tcp:127.0.0.1:" + std::to_string(port), "--db", db, "--read-timeout-ms", "100",
                   "--internal-lines", "12,13", "--reconnect-min-ms", "10", "--reconnect-max-ms", "40"});
    ExpectEverythingOnce(sent, pbxhost);
    EXPECT_FALSE(HasEnded(pbxhost)) << pbxhost.err();

    const std::string events = sim.err();
    EXPECT_EQ(Occurrences(events, "dropped"), 4u) << events;
    const std::string notes = pbxhost.err();
    EXPECT_NE(notes.find("lost"), std::string::npos) << notes;
    EXPECT_NE(notes.find("open again"), std::string::npos) << notes;
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
}

// The host's status row, which serve shows: the link up with today's calls
// and the last record's time while the exchange sends, then the link down,
// written again every few seconds (the writer's 5 s) while the host waits
// to open it again.
TEST_F(RecordMode, TheStatusRowSaysTheLinkUpWithItsCallsThenDownWhileItWaits) {
    const std::vector<std::string> options = RecordOptions("9", "30");
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0"}, options));
    const int port = SimPort(sim);
    const std::string link = "tcp:127.0.0.1:" + std::to_string(port);
    Process& pbxhost = StartHost({"record", "--link", link, "--db", db, "--read-timeout-ms", "100", "--internal-lines",
                                  "12,13", "--reconnect-min-ms", "12000", "--reconnect-max-ms", "12000"});
    ExpectEverythingOnce(sent, pbxhost);
    const std::string row =
        "SELECT link_up, calls_today, COALESCE(last_record_at, ''), COALESCE(last_error, ''), updated_at, process "
        "FROM link_status WHERE mode = 'record' AND link = '" +
        link + "'";
    Rows status;
    ASSERT_TRUE(WaitFor([&] {
        status = Query(db, row);
        return (status.size() == 1 && status[0][1] == std::to_string(sent.outgoing.size())) || HasEnded(pbxhost);
    })) << pbxhost.err();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0][0], "1");
    EXPECT_TRUE(IsStamp(status[0][2])) << status[0][2];
    EXPECT_EQ(status[0][3], "");
    EXPECT_EQ(status[0][5], std::to_string(pbxhost.pid));

    Reap(sim);
    ASSERT_TRUE(WaitFor([&] {
        status = Query(db, row);
        return (status.size() == 1 && status[0][0] == "0") || HasEnded(pbxhost);
    })) << pbxhost.err();
    EXPECT_EQ(status[0][3], "link " + link + " lost");
    const std::string downAt = status[0][4];
    // Within the pause of 12 s before the link is tried again.
    EXPECT_TRUE(WaitFor(
        [&] {
            status = Query(db, row);
            return status.size() == 1 && status[0][4] > downAt;
        },
        8000))
        << "the row was not written again while the host waits: " << downAt;
    EXPECT_EQ(status[0][0], "0");
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
}

TEST_F(RecordMode, ListeningLinkTakesTheExchangeAgainAfterEachLoss) {
    const std::vector<std::string> options = RecordOptions("3", "24");
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    ASSERT_EQ(sent.lines.size(), 24u);

    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0", "--drop", "5"}, options));
    const int simPort = SimPort(sim);
    Process& pbxhost = StartHost({"record", "--link", "listen:127.0.0.1:0", "--db", db, "--read-timeout-ms", "100",
                                  "--internal-lines", "12,13", "--reconnect-min-ms", "10", "--reconnect-max-ms", "40"});
    Relay relay;
    ASSERT_TRUE(StartRelay(relay, simPort, pbxhost)) << pbxhost.err();
    ExpectEverythingOnce(sent, pbxhost);
    relay.Stop();

    EXPECT_GE(relay.connections.load(), 5) << "24 lines, a drop after every 5";
    EXPECT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
}

TEST_F(RecordMode, ReplayOfACaptureEndsWithTheFileAndShowsProgressOnATerminal) {
    const std::string capture = SimOutput(RecordOptions("21", "30"));
    const SentRecords sent = ReadSentRecords(capture, {12, 13});
    ASSERT_EQ(sent.lines.size(), 30u);
    WriteFile(root + "/capture.txt", capture, 0644);

    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int errorSide = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(errorSide, 0);
    fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);

    Process& pbxhost = StartHost({"record", "--link", "file:" + root + "/capture.txt", "--db", db, "--read-timeout-ms",
                                  "100", "--internal-lines", "12,13"},
                                 {}, errorSide);
    close(errorSide);
    std::string shown;
    const bool ended = WaitFor([&] {
        char buffer[4096];
        for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {
            shown.append(buffer, static_cast<size_t>(got));
        }
        return WaitExit(pbxhost, 0);
    });
    close(terminal);
    ASSERT_TRUE(ended) << "the end of the file is the end of the program";
    EXPECT_EQ(pbxhost.exitCode, 0);
    ExpectStoredExactly(db, sent);
    EXPECT_NE(shown.find("replay ["), std::string::npos) << shown;
    EXPECT_NE(shown.find("100.0%"), std::string::npos) << shown;
    EXPECT_EQ(pbxhost.out().find("replay ["), std::string::npos) << "the bar stays off the messages";
}

TEST_F(RecordMode, ReplayToAFileShowsNoProgressBar) {
    const std::string capture = SimOutput(RecordOptions("22", "3"));
    WriteFile(root + "/capture.txt", capture, 0644);
    EXPECT_EQ(RunHost({"record", "--link", "file:" + root + "/capture.txt", "--db", db, "--read-timeout-ms", "100"}), 0)
        << lastErr;
    EXPECT_EQ(lastErr.find("replay ["), std::string::npos) << lastErr;
    EXPECT_EQ(ReportedRecords(lastOut), 3);
}

}  // namespace
