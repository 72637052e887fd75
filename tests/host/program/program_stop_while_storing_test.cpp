// SIGTERM while the store cannot keep up: while another program holds the
// database's lock (early in it, and after the busy time-out), and while a
// large spool an earlier run left is looked through and written back.
// pbxhost ends within a second (a test allows 1.2 s), keeps in its spool
// what the store did not take, and the next start stores every call
// handed over, each once, in order.
#include <gtest/gtest.h>

#include <cstdio>

#include "host_test_support.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

constexpr int64_t kStopLimitMs = 1200;

std::vector<std::string> RecordOptions(const std::string& seed) {
    return {"--seed", seed, "--wrong-date", "0", "--edge-dates", "0", "--start", "2024-12-31T23:00"};
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// True once `pid` has its own handler for SIGTERM (so that a SIGTERM asks
// it to stop instead of killing it).
bool CatchesSigterm(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
        }
    }
    return false;
}

// The record lines of trace text, each without its "HH:MM:SS: " prefix.
std::string TracedText(const std::string& trace) {
    std::string text;
    for (const std::string& line : SplitLines(trace)) {
        text += line.substr(std::min<size_t>(10, line.size())) + "\r\n";
    }
    return text;
}

class StopWhileStoring : public Installation {};

// The exchange goes on sending at 200 lines a second while the lock lasts.
TEST_F(StopWhileStoring, DuringALockEndsWithinASecondAndTheNextStartStoresEveryCallTraced) {
    struct Moment {
        const char* name;
        int lockedForMs;  // when the signal comes
        int signal;
    };
    // Before and after pbxhost says the database is locked (at 5 s).
    const Moment moments[] = {{"early", 300, SIGTERM}, {"busy-wait", 1700, SIGINT}, {"said", 5600, SIGTERM}};
    int index = 0;
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        db = root + "/" + moment.name + ".db";
        const std::string traces = root + "/" + moment.name + "-traces";
        std::filesystem::create_directories(traces);
        Process& sim =
            StartSim(Joined({"--listen", "127.0.0.1:0", "--rate", "200"}, RecordOptions(std::to_string(40 + index++))));
        const std::string link = "tcp:127.0.0.1:" + std::to_string(SimPort(sim));
        const std::vector<std::string> record = {"record", "--link",           link,    "--db",
                                                 db,       "--trace-dir",      traces,  "--read-timeout-ms",
                                                 "100",    "--internal-lines", "12,13", "--reconnect-min-ms",
                                                 "20"};
        Process& pbxhost = StartHost(record);
        ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") >= 5 || HasEnded(pbxhost); })) << pbxhost.err();
        int64_t tookMs = -1;
        {
            DatabaseHolder holder(db);
            ASSERT_TRUE(holder.held());
            std::this_thread::sleep_for(std::chrono::milliseconds(moment.lockedForMs));
            ASSERT_FALSE(HasEnded(pbxhost)) << pbxhost.err();
            tookMs = StopWith(pbxhost, moment.signal);
        }
        std::printf("stop %s into a lock: %lld ms\n", moment.name, static_cast<long long>(tookMs));
        EXPECT_GE(tookMs, 0) << "pbxhost did not end";
        EXPECT_LE(tookMs, kStopLimitMs) << pbxhost.err();
        // What the store did not take is kept, and said.
        EXPECT_EQ(pbxhost.exitCode, 1) << pbxhost.err();
        EXPECT_NE(pbxhost.err().find("waits in " + SpoolOf(db, "record", link)), std::string::npos) << pbxhost.err();
        EXPECT_EQ(pbxhost.err().find("lost"), std::string::npos) << pbxhost.err();
        EXPECT_GE(StopWith(sim, SIGTERM), 0);

        const SentRecords traced = ReadSentRecords(TracedText(TraceText(traces)), {12, 13});
        ASSERT_GT(traced.outgoing.size(), 5u);
        ASSERT_LT(CountRows(db, "calls"), static_cast<int64_t>(traced.outgoing.size())) << "the lock held some back";
        // The same host, its exchange away: the spool first.
        Process& again = StartHost(record);
        ASSERT_TRUE(WaitFor([&] {
            return CountRows(db, "calls") >= static_cast<int64_t>(traced.outgoing.size()) || HasEnded(again);
        })) << again.err();
        EXPECT_GE(StopWith(again, SIGTERM), 0);
        EXPECT_EQ(again.exitCode, 0) << again.err();
        ExpectStoredExactly(db, traced);
        EXPECT_FALSE(std::filesystem::exists(SpoolOf(db, "record", link)));
    }
}

// A large spool: what a replay of a long capture left while the database
// was locked. Stopped as soon as it starts (while it looks through the
// spool) and once the write back is under way; then left to finish.
TEST_F(StopWhileStoring, DuringTheWriteBackOfALargeSpoolEndsWithinASecondAndLosesNothing) {
    const std::vector<std::string> options = Joined({"--rate", "0", "--count", "100000"}, RecordOptions("45"));
    const std::string capture = SimOutput(options);
    const SentRecords sent = ReadSentRecords(capture, {12, 13});
    WriteFile(root + "/capture.txt", capture, 0644);
    ASSERT_EQ(RunHost({"allow", "201", "--db", db}), 0) << lastErr;  // creates the database
    const std::string link = "file:" + root + "/capture.txt";
    const std::vector<std::string> record = {"record", "--link", link, "--db", db, "--internal-lines", "12,13"};
    {
        DatabaseHolder holder(db);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(RunHost(record), 1) << lastErr;
    }
    const std::string spool = SpoolOf(db, "record", link);
    ASSERT_EQ(CountRows(db, "calls"), 0);
    ASSERT_GT(std::filesystem::file_size(spool), 10u << 20) << "a spool of " << sent.outgoing.size() << " calls";
    WriteFile(root + "/capture.txt", "", 0644);

    int64_t before = 0;
    struct Moment {
        const char* name;
        std::function<bool(Process&)> reached;
    };
    const Moment moments[] = {
        {"looking through the spool", [](Process& pbxhost) { return CatchesSigterm(pbxhost.pid); }},
        {"writing it back", [&](Process&) { return CountRows(db, "calls") > before; }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        before = CountRows(db, "calls");
        Process& pbxhost = StartHost(record);
        ASSERT_TRUE(WaitFor([&] { return moment.reached(pbxhost) || HasEnded(pbxhost); }, kPatienceMs));
        ASSERT_FALSE(HasEnded(pbxhost)) << "the write back ended before the stop: " << pbxhost.err();
        const int64_t tookMs = StopWith(pbxhost, SIGTERM);
        std::printf("stop %s (%lld calls of %zu stored): %lld ms\n", moment.name,
                    static_cast<long long>(CountRows(db, "calls")), sent.outgoing.size(),
                    static_cast<long long>(tookMs));
        EXPECT_GE(tookMs, 0) << "pbxhost did not end";
        EXPECT_LE(tookMs, kStopLimitMs) << pbxhost.err();
        EXPECT_EQ(pbxhost.exitCode, 1) << pbxhost.err();
        EXPECT_NE(pbxhost.err().find("waits in " + spool), std::string::npos) << pbxhost.err();
        EXPECT_EQ(pbxhost.err().find("lost"), std::string::npos) << pbxhost.err();
        EXPECT_GE(CountRows(db, "calls"), before);
        EXPECT_LT(CountRows(db, "calls"), static_cast<int64_t>(sent.outgoing.size())) << "the stop came too late";
    }
    // Left alone, the next start writes the rest back, and ends with the (empty) capture.
    Process& last = StartHost(record);
    ASSERT_TRUE(WaitExit(last, 120000)) << last.err();
    EXPECT_EQ(last.exitCode, 0) << last.err();
    ExpectStoredExactly(db, sent);
    EXPECT_FALSE(std::filesystem::exists(spool));
}

}  // namespace
