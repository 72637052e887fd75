// One identity of a call, whoever stores it: a recording host that starts
// stores the calls its trace file holds past the last one stored (a kill
// between the driver's trace and the hand-over), and import-trace beside a
// live recording host, through locks, stores nothing twice and loses nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "host_test_support.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

class CallIdentity : public Installation {
protected:
    std::vector<std::string> TraceFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/bin")) {
            if (entry.path().extension() == ".trace") {
                names.push_back(entry.path().string());
            }
        }
        return names;
    }
};

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Every outgoing call sent stored exactly once, in whatever order the
// recording host and the imports stored them.
void ExpectEachStoredOnce(const std::string& database, const SentRecords& sent) {
    std::multiset<std::string> expected, stored;
    for (const SentCall& call : sent.outgoing) {
        expected.insert(call.calling + " " + call.called + " " + std::to_string(call.pulses) + " " +
                        std::to_string(call.durationS));
    }
    for (const auto& row : Query(database, "SELECT calling, called, pulses, duration_s FROM calls")) {
        stored.insert(row[0] + " " + row[1] + " " + row[2] + " " + row[3]);
    }
    EXPECT_EQ(stored.size(), expected.size());
    EXPECT_EQ(stored, expected);
}

std::vector<std::string> RecordOptions(const std::string& seed, const std::string& count) {
    return {"--count", count, "--seed", seed, "--wrong-date", "0", "--edge-dates", "0", "--start", "2024-12-31T23:00"};
}

TEST_F(CallIdentity, CallsTracedButNeverStoredAreFoundInTheTraceFileAtTheNextStart) {
    std::vector<std::string> options = RecordOptions("31", "40");
    options.insert(options.begin(), {"--rate", "0"});
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    ASSERT_GT(sent.outgoing.size(), 8u);
    WriteFile(root + "/capture.txt", SimOutput(options), 0644);
    const std::string link = "file:" + root + "/capture.txt";
    ASSERT_EQ(RunHost({"record", "--link", link, "--db", db, "--internal-lines", "12,13"}), 0) << lastErr;
    ExpectStoredExactly(db, sent);
    // The last three calls traced, as a kill between the driver's trace and
    // the hand-over would leave them: in the trace file, not in the store.
    ASSERT_TRUE(Execute(db, "DELETE FROM calls WHERE id > (SELECT MAX(id) - 3 FROM calls)"));
    WriteFile(root + "/capture.txt", "", 0644);
    ASSERT_EQ(RunHost({"record", "--link", link, "--db", db, "--internal-lines", "12,13"}), 0) << lastErr;
    EXPECT_NE(lastErr.find("3 calls of the trace files past the last one handed over"), std::string::npos) << lastErr;
    ExpectStoredExactly(db, sent);
    // And at a start with nothing missing, nothing is handed over again.
    ASSERT_EQ(RunHost({"record", "--link", link, "--db", db, "--internal-lines", "12,13"}), 0) << lastErr;
    EXPECT_EQ(lastErr.find("past the last one handed over"), std::string::npos) << lastErr;
    ExpectStoredExactly(db, sent);
}

// A capture replayed again the same day (or lines the exchange sends
// twice) is new calls of the same lines: each stored once per replay, each
// replay's calls the next occurrence of their lines, and an import of the
// day's trace file finds them all stored.
TEST_F(CallIdentity, ACaptureReplayedAgainTheSameDayIsTheNextOccurrenceOfEveryLine) {
    std::vector<std::string> options = RecordOptions("33", "60");
    options.insert(options.begin(), {"--rate", "0"});
    const SentRecords sent = ReadSentRecords(SimOutput(options), {12, 13});
    ASSERT_GT(sent.outgoing.size(), 20u);
    WriteFile(root + "/capture.txt", SimOutput(options), 0644);
    const std::vector<std::string> replay = {"record",           "--link", "file:" + root + "/capture.txt", "--db", db,
                                             "--internal-lines", "12,13"};
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(RunHost(replay), 0) << lastErr;
    }
    const hosttest::Rows occurrences =
        Query(db, "SELECT trace_occurrence, COUNT(*) FROM calls GROUP BY trace_occurrence ORDER BY 1");
    const std::string each = std::to_string(sent.outgoing.size());
    EXPECT_EQ(occurrences, (hosttest::Rows{{"1", each}, {"2", each}, {"3", each}}));
    EXPECT_EQ(Query(db, "SELECT COUNT(DISTINCT trace_line) FROM calls"), (hosttest::Rows{{each}}));
    std::vector<std::string> arguments = {"import-trace", "--db", db, "--internal-lines", "12,13"};
    const std::vector<std::string> traces = TraceFiles();
    arguments.insert(arguments.end(), traces.begin(), traces.end());
    ASSERT_EQ(RunHost(arguments), 0) << lastErr;
    EXPECT_EQ(CountRows(db, "calls"), static_cast<int64_t>(3 * sent.outgoing.size())) << "the import adds nothing";
}

TEST_F(CallIdentity, ImportsBesideALiveRecordingHostStoreEveryCallOnceThroughLocks) {
    std::vector<std::string> options = RecordOptions("32", "400");
    const SentRecords sent = ReadSentRecords(SimOutput(Joined({"--rate", "0"}, options)), {12, 13});
    Process& sim = StartSim(Joined({"--listen", "127.0.0.1:0", "--rate", "100"}, options));
    const int port = SimPort(sim);
    Process& pbxhost = StartHost({"record", "--link", "tcp:127.0.0.1:" + std::to_string(port), "--db", db,
                                  "--read-timeout-ms", "100", "--internal-lines", "12,13"});
    ASSERT_TRUE(WaitFor([&] { return CountRows(db, "calls") > 0 || HasEnded(pbxhost); })) << pbxhost.err();
    // Imports of the trace file as it grows, one after another, while the
    // host records; a lock held now and then holds up both.
    std::atomic<bool> done{false};
    std::thread locks([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            DatabaseHolder holder(db);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    int imports = 0;
    while (static_cast<size_t>(CountRows(db, "calls")) < sent.outgoing.size() && !HasEnded(pbxhost) && imports < 60) {
        const std::vector<std::string> traces = TraceFiles();
        ASSERT_FALSE(traces.empty());
        std::vector<std::string> arguments = {"import-trace", "--db", db, "--internal-lines", "12,13"};
        arguments.insert(arguments.end(), traces.begin(), traces.end());
        const std::string name = root + "/import" + std::to_string(imports);
        std::vector<std::string> full = {host};
        full.insert(full.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(RunToEnd(full, name + ".out", name + ".err"), 0) << ReadFile(name + ".err");
        ++imports;
    }
    done = true;
    locks.join();
    EXPECT_GE(imports, 10) << "the imports ran beside the recording";
    ASSERT_TRUE(WaitFor([&] { return static_cast<size_t>(CountRows(db, "calls")) >= sent.outgoing.size(); }))
        << pbxhost.err();
    EXPECT_GE(StopWith(pbxhost, SIGTERM), 0);
    EXPECT_EQ(pbxhost.exitCode, 0) << pbxhost.err();
    ExpectEachStoredOnce(db, sent);
}

}  // namespace
