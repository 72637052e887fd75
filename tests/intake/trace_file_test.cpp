// The daily trace file beside the host's executable.
#include "tests/driver/fake_host.h"
#include "tests/read_file.h"
#include "tests/split_lines.h"

#include "common/messages.h"
#include "core/module_state.h"
#include "intake/trace_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pbxtest {
namespace {

// Traces lines through WriteTrace and compares the resulting files byte for byte. The tests build
// a FakeHost, set its clock and then call Trace; the clock gives both the date in the file's name
// and the time in front of the line, so it has to be set first. Some tests write real files below
// the host's temporary directory, others call UseFakeFiles to make opening, appending or closing
// fail. A failure shows as kFailed in the host's log.
const std::string kFailed = pbxdrv::messages::kTraceWriteFailed.c_str();
constexpr char kSeparator = pbxrt::kPathSeparator;

using testtext::FileSystemPath;
using testtext::ReadFile;

// Binary mode keeps a lone line feed as it is on Windows too, so the bytes can be compared later.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream file(FileSystemPath(path), std::ios::binary);
    file << content;
}

// Lays the text into a zeroed record line and passes its length apart, so zeros inside the text
// count as data. Clock reading and path buffer start empty on each call, which means that whatever
// one write leaves for the next, such as a line cut short, has to be kept outside them.
void Trace(FakeHost& host, const std::string& text) {
    ASSERT_LE(text.size(), size_t{pbxdrv::kRecordLineCapacity});
    pbxdrv::RecordLine line{};
    text.copy(line.data(), text.size());
    std::string pathBuffer;
    pbxdrv::ClockReading clock{};
    pbxdrv::WriteTrace(host.context, clock, pbxdrv::Module().traceFile, pathBuffer, line,
                       static_cast<int>(text.size()));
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
    for (int oldYear : {2024, 2100}) {  // 2100: past the end of a 32-bit time_t
        FakeHost host;
        host.clock.Set(oldYear, 12, 31, 23, 59, 59);
        Trace(host, "old year");
        // One second after 23:59:59 on 31 December, day, month and year of the name change at
        // once. A path kept from the first line would put this one in the old file.
        host.clock.Advance(1000);
        Trace(host, "new year");
        EXPECT_EQ(ReadFile(host.TraceFilePath(oldYear, 12, 31)), "23:59:59: old year\r\n") << oldYear;
        EXPECT_EQ(ReadFile(host.TraceFilePath(oldYear + 1, 1, 1)), "00:00:00: new year\r\n") << oldYear;
    }
}

// A directory in any script, and one whose path is longer than Windows'
// old 260-character limit, get their trace file like any other.
TEST(TraceFile, DirectoryNamedInAnyScriptOrOfAnyLength) {
    struct Case {
        const char* name;
        std::vector<std::string> directories;  // nested below the host's temporary directory
    };
    // Three names of 100 characters, each with its separator, add 303 to the path of the temporary
    // directory, so the second case passes 260 wherever that directory lies.
    const Case cases[] = {
        {"Croatian and Chinese", {"kućni čšž 電話"}},
        {"longer than 260 characters", {std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 3, 10, 12, 0, 0);
        std::string directory = host.traceDirectory;
        for (const std::string& name : c.directories) {
            directory += kSeparator + name;
            std::error_code error;
            ASSERT_TRUE(std::filesystem::create_directory(FileSystemPath(directory), error))
                << c.name << ": " << error.message();
        }
        // No file pbxhost is created here: the trace file's place comes from the directory part of
        // this path alone.
        host.executablePath = directory + kSeparator + "pbxhost";
        Trace(host, "line");
        EXPECT_TRUE(host.LogTexts().empty()) << c.name;
        EXPECT_EQ(ReadFile(directory + kSeparator + "20250310-comm.trace"), "12:00:00: line\r\n") << c.name;
    }
}

TEST(TraceFile, FailuresAreReportedOnceAndGoNoFurther) {
    struct Case {
        const char* name;
        std::string executableBelowTraceDirectory;  // empty: the path is unknown
    };
    const Case cases[] = {
        {"path of the executable unknown", ""},
        {"directory missing", std::string("missing") + kSeparator + "pbxhost"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 5, 5, 5, 5, 5);
        // The unknown path has to be an empty string outright; joining an empty name would give
        // the trace directory with a separator, where a file could be written.
        host.executablePath = c.executableBelowTraceDirectory.empty()
                                  ? std::string()
                                  : host.traceDirectory + kSeparator + c.executableBelowTraceDirectory;
        Trace(host, "line");
        std::vector<Event> logs = host.EventsOf("Log");
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0].text, kFailed) << c.name;
        EXPECT_DOUBLE_EQ(logs[0].stamp.Days, pbxdrv::MakeDateTime(2025, 5, 5, 5, 5, 5).Days) << c.name;
    }
}

// Through the platform seam: a failure is reported as it happens, while the
// file is still open, and the file is closed after a failed write as well.
TEST(TraceFile, FileAccessFailuresAreReportedOnceAndTheFileClosed) {
    struct Case {
        const char* name;
        int openError;
        int appendError;
        // Bytes that still reach the file before appendError strikes; without an appendError it
        // has no effect, as the last case shows with 0 and a whole line.
        size_t bytesBeforeError;
        int closeError;
        std::vector<std::string> operations;  // "Log" where the message came
        std::string content;
    };
    const std::string line = "append 12:00:00: line\\x0d\\x0a";
    // With 13 bytes let through, the ten of "12:00:00: " and three of the text arrive, which
    // leaves "12:00:00: lin". A failed open is followed by no close, since there is no open file.
    const Case cases[] = {
        {"open fails", EACCES, 0, 0, 0, {"open", "Log"}, ""},
        {"write fails, nothing written", 0, ENOSPC, 0, 0, {"open", line, "Log", "close"}, ""},
        {"write fails within the line", 0, ENOSPC, 13, 0, {"open", line, "Log", "close"}, "12:00:00: lin"},
        {"close fails", 0, 0, 0, EIO, {"open", line, "close", "Log"}, "12:00:00: line\r\n"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 3, 10, 12, 0, 0);
        host.UseFakeFiles();
        host.files.openError = c.openError;
        host.files.appendError = c.appendError;
        host.files.bytesBeforeError = c.bytesBeforeError;
        host.files.closeError = c.closeError;
        // Putting the message into the same list as the file operations shows its place among
        // them: before the close after a failed write, behind it when the close itself fails.
        host.onLog = [&](const std::string&) { host.files.operations.push_back("Log"); };
        Trace(host, "line");

        std::vector<std::string> operations = host.files.operations;
        const std::string path = host.TraceFilePath(2025, 3, 10);
        // The directory may differ from run to run, so the right path is shortened to match the
        // table; a wrong one stays and fails the comparison.
        if (!operations.empty() && operations[0] == "open " + path) operations[0] = "open";
        EXPECT_EQ(operations, c.operations) << c.name;
        EXPECT_EQ(host.files.contents[path], c.content) << c.name;
        EXPECT_EQ(host.LogTexts(), std::vector<std::string>{kFailed}) << c.name;
    }
}

// After a write that left part of a line in the file, the next line to that
// file starts with a line end of its own: the part stays, as the raw record
// of what came, and the next line is not glued to it.
TEST(TraceFile, ALineAfterAPartialWriteStartsOnALineOfItsOwn) {
    struct Write {
        std::string line;
        size_t bytesWritten;  // npos: the whole line
        int64_t advanceMilliseconds = 0;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::string firstDay;   // the file of 10 March
        std::string secondDay;  // the file of 11 March
    };
    const size_t whole = std::string::npos;
    // In the case cut twice, the second write starts with the CR LF owed to the first; its 12
    // bytes are those two and the ten of the time prefix. The third line then brings a CR LF of
    // its own. A write that puts no byte in the file leaves the debt as it was: none in a fresh
    // file, still one after a cut.
    const Case cases[] = {
        {"cut within the text",
         {{"first", 13}, {"second", whole}, {"third", whole}},
         "12:00:00: fir\r\n12:00:00: second\r\n12:00:00: third\r\n",
         ""},
        {"nothing written: the next line follows as usual",
         {{"first", 0}, {"second", whole}},
         "12:00:00: second\r\n",
         ""},
        {"cut, then nothing written: the line after both still starts anew",
         {{"first", 13}, {"second", 0}, {"third", whole}},
         "12:00:00: fir\r\n12:00:00: third\r\n",
         ""},
        {"cut twice in a row",
         {{"first", 13}, {"second", 12}, {"third", whole}},
         "12:00:00: fir\r\n12:00:00: \r\n12:00:00: third\r\n",
         ""},
        {"cut, then a new day's file: it starts as usual",
         {{"first", 13}, {"second", whole, 24 * 3600 * 1000}},
         "12:00:00: fir",
         "12:00:00: second\r\n"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 3, 10, 12, 0, 0);
        host.UseFakeFiles();
        size_t failures = 0;
        for (const Write& write : c.writes) {
            host.clock.Advance(write.advanceMilliseconds);
            host.files.appendError = write.bytesWritten == whole ? 0 : ENOSPC;
            host.files.bytesBeforeError = write.bytesWritten;
            if (write.bytesWritten != whole) ++failures;
            Trace(host, write.line);
        }
        EXPECT_EQ(host.files.contents[host.TraceFilePath(2025, 3, 10)], c.firstDay) << c.name;
        EXPECT_EQ(host.files.contents[host.TraceFilePath(2025, 3, 11)], c.secondDay) << c.name;
        // The missing line end has to travel in the same append as the line after it; sent apart,
        // it would raise this count above the number of writes.
        const auto appends =
            std::count_if(host.files.operations.begin(), host.files.operations.end(),
                          [](const std::string& operation) { return operation.rfind("append", 0) == 0; });
        EXPECT_EQ(static_cast<size_t>(appends), c.writes.size()) << c.name << ": one write per line";
        EXPECT_EQ(host.LogTexts(), std::vector<std::string>(failures, kFailed)) << c.name;
    }
}

// Two writers of one file at once, each through the real file system:
// every line comes out whole, none lost, none overwritten.
TEST(TraceFile, ConcurrentWritersKeepEveryLineWhole) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    constexpr int kLinesPerWriter = 2000;
    // Eight characters of head, as in "A 00007 ", and 96 of the writer's letter make 104, so bytes
    // of the other writer inside a line would show.
    auto line = [](char writer, int number) {
        char head[16];
        std::snprintf(head, sizeof head, "%c %05d ", writer, number);
        return head + std::string(96, writer);
    };
    auto writeLines = [&](char writer) {
        for (int number = 0; number < kLinesPerWriter; ++number) Trace(host, line(writer, number));
    };
    std::thread first(writeLines, 'A');
    std::thread second(writeLines, 'B');
    first.join();
    second.join();

    std::vector<std::string> expected;
    for (char writer : {'A', 'B'})
        for (int number = 0; number < kLinesPerWriter; ++number)
            expected.push_back("12:00:00: " + line(writer, number));
    const std::string content = ReadFile(host.TraceFilePath(2025, 3, 10));
    std::vector<std::string> found = testtext::SplitLines(content);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    // A line takes 10 characters of time, 104 of text and 2 of line end, so 4000 of them make
    // 464000 bytes.
    EXPECT_EQ(content.size(), expected.size() * (expected[0].size() + 2)) << "nothing overwritten, nothing between";
    EXPECT_TRUE(found == expected) << found.size() << " lines, not the " << expected.size() << " whole ones";
    EXPECT_TRUE(host.LogTexts().empty());
}

// Separators, dots and line ends in the text go into the file as they came, so a CR LF inside it
// gives two lines, the second without a time.
TEST(TraceFile, NothingFromTheLineChangesThePath) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 12, 0, 0);
    Trace(host, "../../etc/x\r\n/tmp/y");
    EXPECT_EQ(ReadFile(host.TraceFilePath(2025, 3, 10)), "12:00:00: ../../etc/x\r\n/tmp/y\r\n");
}

}  // namespace
}  // namespace pbxtest
