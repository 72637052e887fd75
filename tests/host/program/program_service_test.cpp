// What running pbxhost as an installed service relies on: its version, the
// trace files in a directory of their own (--trace-dir), old ones removed
// at start (--trace-keep-days), and a warning at start when the trace
// directory cannot be written.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "host_test_support.h"
#include "sent_records.h"

namespace {

using namespace hosttest;

// Each test replays a simulated capture through pbxhost record, then compares the trace directory,
// standard error and the messages table with what the capture held.
class ServiceLayout : public Installation {
protected:
    // A capture of `count` calls without impossible dates, to replay.
    std::string Capture(const std::string& seed, const std::string& count) {
        // The fixed seed lets a test name its own set of calls. Each call overwrites the same
        // capture.txt, so a test replays the capture it made last.
        const std::string capture =
            SimOutput({"--rate", "0", "--count", count, "--seed", seed, "--wrong-date", "0", "--edge-dates", "0"});
        WriteFile(root + "/capture.txt", capture, 0644);
        return capture;
    }
};

// The name of the trace file of the local day `daysAgo` days before today.
std::string TraceFileName(int daysAgo) {
    // A day counts as 86400 seconds, so near a clock change the name can be one day off. The tests
    // use 1 and 30 days against a limit of 5, which leaves room for that.
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
    std::tm parts{};
    localtime_r(&then, &parts);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d-comm.trace", &parts);
    return name;
}

TEST_F(ServiceLayout, VersionIsTheProjects) {
    EXPECT_EQ(RunHost({"--version"}), 0) << lastErr;
    // The macro is a string literal joined to its neighbours at compile time, so the output must
    // match exactly, final newline included.
    EXPECT_EQ(lastOut, "pbxhost " PBX_PROJECT_VERSION "\n");
}

TEST_F(ServiceLayout, TraceFilesGoToTheNamedDirectoryWhereOldOnesAreRemovedAtStart) {
    const SentRecords sent = ReadSentRecords(Capture("31", "12"), {12, 13});
    const std::string traces = root + "/traces";
    std::filesystem::create_directory(traces);
    // Five days are kept: today's and the four before. The margins keep a
    // run across midnight from changing the outcome.
    const std::string yesterday = TraceFileName(1);
    const std::string monthAgo = TraceFileName(30);
    // Two files should go, the month-old one and the one from 1999. Yesterday's is within the five
    // days, and notes.txt does not have a trace file's name, so its age must not matter.
    for (const std::string& name :
         {yesterday, monthAgo, std::string("19991231-comm.trace"), std::string("notes.txt")}) {
        WriteFile(traces + "/" + name, "old\r\n", 0640);
    }

    ASSERT_EQ(RunHost({"record", "--link", "file:" + root + "/capture.txt", "--db", db, "--read-timeout-ms", "100",
                       "--trace-dir", traces, "--trace-keep-days", "5"}),
              0)
        << lastErr;
    EXPECT_NE(lastErr.find("removed 2 trace files older than 5 days from " + traces), std::string::npos) << lastErr;
    EXPECT_EQ(lastErr.find("warning"), std::string::npos) << lastErr;
    EXPECT_TRUE(std::filesystem::exists(traces + "/" + yesterday));
    EXPECT_TRUE(std::filesystem::exists(traces + "/notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(traces + "/" + monthAgo));
    EXPECT_FALSE(std::filesystem::exists(traces + "/19991231-comm.trace"));

    ExpectTracedOnce(TraceText(traces), sent);
    EXPECT_EQ(TraceText(), "") << "nothing is traced beside the program";
    // No stored message may begin with these words, which also start the report of a line that
    // could not be traced.
    EXPECT_TRUE(Query(db, "SELECT 1 FROM messages WHERE text LIKE 'Nije uspjelo%'").empty());
}

TEST_F(ServiceLayout, TraceDirectoryFromTheSettingsFileWithoutKeepDaysKeepsEveryFile) {
    const SentRecords sent = ReadSentRecords(Capture("32", "4"), {12, 13});
    const std::string traces = root + "/from-file";
    std::filesystem::create_directory(traces);
    // The same name is removed in the test above; here no number of days is given, so even a file
    // this old must stay.
    WriteFile(traces + "/19991231-comm.trace", "old\r\n", 0640);
    WriteFile(root + "/pbxhost.toml", "trace_dir = \"" + traces + "\"\n", 0600);
    ASSERT_EQ(RunHost({"record", "--config", root + "/pbxhost.toml", "--link", "file:" + root + "/capture.txt", "--db",
                       db, "--read-timeout-ms", "100"}),
              0)
        << lastErr;
    ExpectTracedOnce(TraceText(traces), sent);
    EXPECT_TRUE(std::filesystem::exists(traces + "/19991231-comm.trace"));
}

TEST_F(ServiceLayout, TraceDirectoryThatCannotBeWrittenIsAWarningAtStart) {
    WriteFile(root + "/a-file", "", 0644);
    struct Case {
        std::string directory;
        std::string reason;
    };
    // One path does not exist and the other exists but is a plain file, so each gives its own
    // reason in the warning.
    const Case cases[] = {
        {root + "/missing", "No such file or directory"},
        {root + "/a-file", "not a directory"},
    };
    Capture("33", "2");
    for (const Case& item : cases) {
        SCOPED_TRACE(item.directory);
        // Each case starts with an empty store, otherwise the second count would include the
        // messages of the first.
        std::filesystem::remove(db);
        // The exit code is still 0: a trace directory that cannot be written does not stop the
        // recording.
        ASSERT_EQ(RunHost({"record", "--link", "file:" + root + "/capture.txt", "--db", db, "--read-timeout-ms", "100",
                           "--trace-dir", item.directory}),
                  0)
            << lastErr;
        const std::string warning =
            "warning: trace files cannot be written in " + item.directory + " (" + item.reason + ")";
        EXPECT_EQ(lastErr.rfind("pbxhost: " + warning, 0), 0u) << "the warning comes first:\n" << lastErr;
        // Two lines fail to be traced, yet the warning appears once, because it belongs to the
        // start and not to each line.
        EXPECT_EQ(Occurrences(lastErr, warning), 1u) << lastErr;
        // The capture holds two calls, so two reports are expected in the store.
        EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM messages WHERE text LIKE 'Nije uspjelo zapisivanje u TRACE%'"),
                  (Rows{{"2"}}))
            << "the driver still reports each line it could not trace";
    }
}

}  // namespace
