// The trace directory: trace_dir made absolute or the program's own, the
// runtime answering the directory for the program's path, and old trace
// files removed by the date in their names, once a local day.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "host/runtime/module_loader.h"
#include "host/runtime/stop_signal.h"
#include "host/session/trace_directory.h"
#include "host_test_support.h"
#include "platform/pbxrt.h"

namespace {

using pbxhost::RemoveOldTraceFiles;
using pbxhost::TraceDirectory;

// Checks where trace files go and which of them are deleted, working on real files in a temporary
// directory. The pruning tests lay out files with Create, call the host code and compare the names
// left over through Remaining. The tracing tests turn Settings into a TraceDirectory with
// ResolveTraceDirectory, pass it to BeginTracing, watch what pbxrt then answers or does, and
// finish with EndTracing. The platform seam and the stop request outlast a single test, so each
// has to be undone before the next one starts.
class TraceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-trace");
        ASSERT_FALSE(directory.empty());
    }
    // Runs even after a failed ASSERT, so a fake clock installed by a test does not go on
    // answering for the tests after it.
    void TearDown() override {
        pbxrt::InstallPlatformSeam(nullptr);
        std::filesystem::remove_all(directory);
    }

    // Gives the files the present modification time whatever their names say, so old and new
    // differ by the date in the name alone.
    void Create(const std::set<std::string>& names) const {
        for (const std::string& name : names) {
            hosttest::WriteFile(directory + "/" + name, "12:00:00: line\r\n", 0640);
        }
    }
    // Returns a set because directory_iterator promises no order; comparing whole sets also
    // catches a file that should have gone.
    std::set<std::string> Remaining() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string directory;
};

// Names that are not a trace file of a real date are never removed.
const std::set<std::string> kNotTraceFiles = {
    "notes.txt",          "20240230-comm.trace",     "20241301-comm.trace",
    "2024031-comm.trace", "20240301-comm.trace.old", "2O240101-comm.trace",
};

// keepDays counts today, so the oldest day kept is today minus keepDays plus one: 31 days on 31
// March 2025 reach back to 1 March, and 28 February goes. A file dated tomorrow, 20240302 on 1
// March 2024, stays as well.
TEST_F(TraceFiles, FilesOfDaysBeforeTheKeptOnesAreRemovedAcrossMonthsYearsAndLeapDays) {
    struct Case {
        const char* name;
        pbxrt::LocalTime today;
        int keepDays;
        std::set<std::string> kept;
        std::set<std::string> removed;
    };
    const Case cases[] = {
        {"one day keeps today's alone",
         {2024, 3, 1, 0, 0, 5},
         1,
         {"20240301-comm.trace", "20240302-comm.trace"},
         {"20240229-comm.trace", "20230301-comm.trace"}},
        {"two days reach the leap day",
         {2024, 3, 1, 23, 59, 59},
         2,
         {"20240301-comm.trace", "20240229-comm.trace"},
         {"20240228-comm.trace", "19991231-comm.trace"}},
        {"over the year's end",
         {2025, 1, 1, 12, 0, 0},
         2,
         {"20250101-comm.trace", "20241231-comm.trace"},
         {"20241230-comm.trace", "20240101-comm.trace"}},
        {"a month back",
         {2025, 3, 31, 8, 0, 0},
         31,
         {"20250301-comm.trace", "20250331-comm.trace"},
         {"20250228-comm.trace"}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(directory);
        std::filesystem::create_directory(directory);
        Create(item.kept);
        Create(item.removed);
        // Present in each case, though they add nothing to the expected count: 20240230 has the
        // right form but names no day, and 2O240101 has a letter O in place of a zero.
        Create(kNotTraceFiles);
        std::string error;
        EXPECT_EQ(RemoveOldTraceFiles(directory, item.keepDays, item.today, error),
                  static_cast<int>(item.removed.size()));
        EXPECT_EQ(error, "");
        std::set<std::string> expected = item.kept;
        expected.insert(kNotTraceFiles.begin(), kNotTraceFiles.end());
        EXPECT_EQ(Remaining(), expected);
    }
}

TEST_F(TraceFiles, AMissingDirectoryIsReportedNotRemovedFrom) {
    std::string error;
    EXPECT_EQ(RemoveOldTraceFiles(directory + "/missing", 3, {2025, 1, 1, 0, 0, 0}, error), 0);
    EXPECT_NE(error.find(directory + "/missing"), std::string::npos) << error;
}

// The time the seam's clock gives; the test sets it before each prune, since Now ignores its
// argument.
pbxrt::LocalTime g_now{};
pbxrt::LocalTime Now(void*) { return g_now; }

TEST_F(TraceFiles, PruningHappensOncePerLocalDayByTheRuntimesClock) {
    pbxrt::PlatformSeam seam{};
    seam.currentLocalTime = Now;
    pbxrt::InstallPlatformSeam(&seam);
    TraceDirectory trace;
    trace.directory = directory;
    trace.keepDays = 1;

    g_now = {2025, 6, 10, 0, 0, 1};
    Create({"20250609-comm.trace"});
    pbxhost::PruneTraceFilesOncePerDay(trace);
    EXPECT_EQ(Remaining(), std::set<std::string>{});

    // Yesterday's file is put back after the first prune: a second run that day would delete it,
    // so its survival shows that none took place.
    Create({"20250609-comm.trace", "20250610-comm.trace"});
    g_now = {2025, 6, 10, 23, 59, 59};
    pbxhost::PruneTraceFilesOncePerDay(trace);
    EXPECT_EQ(Remaining(), (std::set<std::string>{"20250609-comm.trace", "20250610-comm.trace"}))
        << "the same day prunes once";

    // One second later the local date changes and pruning is due again; both files now lie before
    // the single kept day.
    g_now = {2025, 6, 11, 0, 0, 0};
    pbxhost::PruneTraceFilesOncePerDay(trace);
    EXPECT_EQ(Remaining(), std::set<std::string>{});

    // 0 turns pruning off instead of keeping no days. The clock moves to a new day as well,
    // otherwise the once-per-day rule alone could explain why the file stays.
    trace.keepDays = 0;
    Create({"20200101-comm.trace"});
    g_now = {2025, 6, 12, 0, 0, 0};
    pbxhost::PruneTraceFilesOncePerDay(trace);
    EXPECT_EQ(Remaining(), std::set<std::string>{"20200101-comm.trace"}) << "0 keeps every file";
}

TEST(TraceDirectory, NamedDirectoryIsMadeAbsoluteOtherwiseItIsTheProgramsOwn) {
    struct Case {
        std::string setting;
        std::string directory;
        std::string answeredPath;
    };
    const std::string here = std::filesystem::current_path().string();
    // Doubled slashes, a dot part and a trailing slash are dropped, while the root stays a single
    // slash, so its answered path is /pbxhost and not //pbxhost. A relative name hangs on the
    // current directory.
    const Case cases[] = {
        {"/var/log/pbxhost/main", "/var/log/pbxhost/main", "/var/log/pbxhost/main/pbxhost"},
        {"/var/log//pbxhost/./main//", "/var/log/pbxhost/main", "/var/log/pbxhost/main/pbxhost"},
        {"traces", here + "/traces", here + "/traces/pbxhost"},
        {"/", "/", "/pbxhost"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.setting);
        pbxhost::Settings settings;
        settings.traceDir = item.setting;
        settings.traceKeepDays = 7;
        const TraceDirectory trace = pbxhost::ResolveTraceDirectory(settings);
        EXPECT_TRUE(trace.named);
        EXPECT_EQ(trace.directory, item.directory);
        EXPECT_EQ(trace.answeredPath, item.answeredPath);
        EXPECT_EQ(trace.keepDays, 7);
    }
    const TraceDirectory unnamed = pbxhost::ResolveTraceDirectory(pbxhost::Settings{});
    EXPECT_FALSE(unnamed.named);
    EXPECT_EQ(unnamed.directory, pbxhost::ProgramDirectory());
}

TEST_F(TraceFiles, TheRuntimeAnswersTheNamedDirectoryUntilTracingEnds) {
    std::string real;
    ASSERT_TRUE(pbxrt::ExecutablePath(real));
    pbxhost::Settings settings;
    settings.traceDir = directory;
    TraceDirectory trace = pbxhost::ResolveTraceDirectory(settings);
    pbxhost::BeginTracing(trace);
    std::string answered;
    EXPECT_TRUE(pbxrt::ExecutablePath(answered));
    EXPECT_EQ(answered, directory + "/pbxhost");
    pbxhost::EndTracing();
    EXPECT_TRUE(pbxrt::ExecutablePath(answered));
    EXPECT_EQ(answered, real);

    TraceDirectory unnamed = pbxhost::ResolveTraceDirectory(pbxhost::Settings{});
    pbxhost::BeginTracing(unnamed);
    EXPECT_TRUE(pbxrt::ExecutablePath(answered));
    EXPECT_EQ(answered, real) << "without trace_dir the driver keeps the program's directory";
    pbxhost::EndTracing();
}

TEST_F(TraceFiles, TracingLeavesTheDriversPausesStoppable) {
    ASSERT_TRUE(pbxhost::InitStopSignal());
    pbxhost::MakeDriverPausesStoppable();
    pbxhost::Settings settings;
    settings.traceDir = directory;
    TraceDirectory trace = pbxhost::ResolveTraceDirectory(settings);
    // The stop is already pending when the pauses begin, so a ten-second sleep has to return at
    // once. Were BeginTracing or EndTracing to put back a plain sleep, the one-second limit would
    // be passed.
    pbxhost::RequestStop();
    for (const bool tracing : {true, false}) {
        SCOPED_TRACE(tracing ? "while tracing" : "after tracing");
        if (tracing) {
            pbxhost::BeginTracing(trace);
        } else {
            pbxhost::EndTracing();
        }
        const auto start = std::chrono::steady_clock::now();
        pbxrt::SleepMilliseconds(10000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the stop ends the pause";
    }
    // A pending stop would cut short the pauses of later tests in the same process.
    pbxhost::ClearStopRequest();
}

TEST_F(TraceFiles, WritableMeansAnExistingDirectoryThisUserMayWrite) {
    std::string reason;
    EXPECT_TRUE(pbxhost::TraceDirectoryIsWritable(directory, reason)) << reason;
    EXPECT_FALSE(pbxhost::TraceDirectoryIsWritable(directory + "/missing", reason));
    EXPECT_EQ(reason, "No such file or directory");
    hosttest::WriteFile(directory + "/file", "", 0644);
    EXPECT_FALSE(pbxhost::TraceDirectoryIsWritable(directory + "/file", reason));
    EXPECT_EQ(reason, "not a directory");
    // Root may write despite the permission bits, so this check would fail for it.
    if (geteuid() != 0) {
        std::filesystem::create_directory(directory + "/read-only");
        std::filesystem::permissions(directory + "/read-only",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_FALSE(pbxhost::TraceDirectoryIsWritable(directory + "/read-only", reason));
    }
}

}  // namespace
