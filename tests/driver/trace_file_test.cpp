// The daily trace file beside the host's executable.
#include "tests/driver/fake_host.h"
#include "tests/read_file.h"

#include "common/messages.h"
#include "intake/trace_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/resource.h>

namespace pbxtest {
namespace {

// Sends lines through WriteTrace with a fake host and compares the resulting file byte by byte.
// The host's settable clock decides both the file name and the time prefix, so a test sets the
// clock first, traces, then reads the path for that date. Failures come back through the host's
// log, which the tests compare with the text held here.
const std::string kFailed = pbxdrv::messages::kTraceWriteFailed.c_str();

using testtext::ReadFile;

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
}

// Whether this process holds the file open now.
bool IsOpenHere(const std::string& path) {
    std::error_code error;
    // The entries are links to the open files. The error code keeps a descriptor that goes away
    // during the walk from throwing; its link then reads as an empty path and does not match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
        if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
    return false;
}

void Trace(FakeHost& host, const std::string& text) {
    ASSERT_LE(text.size(), size_t{pbxdrv::kRecordLineCapacity});
    pbxdrv::RecordLine line{};
    // copy adds no terminator, so the length passed on is what marks the end of the text.
    text.copy(line.data(), text.size());
    pbxdrv::WriteTrace(host.context, line, static_cast<int>(text.size()));
}

TEST(TraceFile, NamedAfterTheDateWithTimePrefixAndLineEnd) {
    FakeHost host;
    host.clock.Set(2024, 1, 31, 7, 8, 9);
    const std::string line = std::string(112, 'L');
    Trace(host, line);
    Trace(host, std::string("\x80\xff\0z", 4));  // bytes as they are, the count decides
    EXPECT_EQ(ReadFile(host.TraceFilePath(2024, 1, 31)),
              "07:08:09: " + line + "\r\n" + "07:08:09: " + std::string("\x80\xff\0z", 4) + "\r\n");
    EXPECT_TRUE(host.LogTexts().empty());
}

TEST(TraceFile, AppendsToAnExistingFileNeverTruncates) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    WriteFile(host.TraceFilePath(2025, 3, 10), "written by someone else\n");
    Trace(host, "mine");
    EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 3, 10)), "written by someone else\n12:00:00: mine\r\n");
}

TEST(TraceFile, EachLineGoesToTheFileOfItsOwnWriteTime) {
    FakeHost host;
    host.clock.Set(2024, 12, 31, 23, 59, 59);
    Trace(host, "old year");
    // One second past 23:59:59 changes the day, month and year at once.
    host.clock.Advance(1000);
    Trace(host, "new year");
    EXPECT_EQ(ReadFile(host.TraceFilePath(2024, 12, 31)), "23:59:59: old year\r\n");
    EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 1, 1)), "00:00:00: new year\r\n");
}

TEST(TraceFile, FailuresAreReportedOnceAndGoNoFurther) {
    struct Case {
        const char* name;
        std::string executablePath;
    };
    const Case cases[] = {
        {"path of the executable unknown", ""},
        {"directory missing", "/nonexistent-pbxdrv-directory/bin/pbxhost"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 5, 5, 5, 5, 5);
        host.executablePath = c.executablePath;
        Trace(host, "line");
        std::vector<Event> logs = host.EventsOf("Log");
        // One lost line gives one report, stamped with the time on the host's clock.
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0].text, kFailed) << c.name;
        EXPECT_DOUBLE_EQ(logs[0].stamp.Days, pbxdrv::MakeDateTime(2025, 5, 5, 5, 5, 5).Days) << c.name;
    }
}

TEST(TraceFile, NothingFromTheLineChangesThePath) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    Trace(host, "../../etc/x\r\n/tmp/y");
    EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 3, 10)), "12:00:00: ../../etc/x\r\n/tmp/y\r\n");
}

// A file-size limit that lets the line through but not its line end.
TEST(TraceFile, AFailedWriteIsReportedAndTheNextLineFollowsDirectly) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    const std::string path = host.TraceFilePath(2025, 3, 10);
    // Going over the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
    // write fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    rlimit limited = original;
    // The prefix takes 10 bytes and the text 5, so the file stops at 15 and the two bytes of the
    // line end find no room.
    limited.rlim_cur = 10 + 5;  // prefix and "first"
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The failure is reported while the file is still open, then it is closed.
    std::vector<bool> openWhenReported;
    host.onLog = [&](const std::string&) { openWhenReported.push_back(IsOpenHere(path)); };
    Trace(host, "first");
    host.onLog = nullptr;
    // Put back before the second trace, which has to grow the file past 15 bytes.
    setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kFailed});
    EXPECT_EQ(openWhenReported, std::vector<bool>{true});
    EXPECT_FALSE(IsOpenHere(path));
    Trace(host, "second");
    // The missing line end is not made up for later, so the two lines run together.
    EXPECT_EQ(ReadFile(path), "12:00:00: first12:00:00: second\r\n");
}

}  // namespace
}  // namespace pbxtest
