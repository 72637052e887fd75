// The lines of a trace file as the import reads them, a block at a time:
// whatever the file's line ends (CR LF as the driver writes them, LF
// alone, CR alone), wherever a block ends, the same lines with the same
// text and occurrence that identify their calls; a line far too long to be
// the driver's costs no more than its reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/import/trace_lines.h"
#include "host_test_support.h"

namespace {

std::string WithLineEnds(std::string content, const std::string& lineEnd) {
    for (size_t at = content.find("\r\n"); at != std::string::npos; at = content.find("\r\n", at + lineEnd.size())) {
        content.replace(at, 2, lineEnd);
    }
    return content;
}

// A line as the comparison shows it.
std::string Shown(const pbxhost::TracedLine& line) {
    return std::to_string(line.hour) + ":" + std::to_string(line.minute) + ":" + std::to_string(line.second) + " [" +
           line.bytes + "] " + (line.whole ? "whole " : "cut ") + line.text + " #" + std::to_string(line.occurrence);
}

class TraceLines : public ::testing::Test {
protected:
    void SetUp() override {
        directory = hosttest::MakeTemporaryDirectory("pbxhost-trace-lines");
        ASSERT_FALSE(directory.empty());
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // The lines of a trace file holding `content`, read as an import reads them.
    std::vector<std::string> LinesOf(const std::string& content, int64_t& unreadable) {
        const std::string path = directory + "/20250103-comm.trace";
        hosttest::WriteFile(path, content);
        pbxhost::TraceFileCensus census;
        std::string error;
        EXPECT_TRUE(pbxhost::TakeTraceFileCensus(path, census, error)) << error;
        unreadable = census.unreadable;
        std::vector<std::string> lines;
        EXPECT_TRUE(pbxhost::ForEachTracedLine(
            path, census,
            [&lines](const pbxhost::TracedLine& line) {
                lines.push_back(Shown(line));
                return true;
            },
            error))
            << error;
        EXPECT_EQ(census.lines, static_cast<int64_t>(lines.size()));
        return lines;
    }

    std::string directory;
};

TEST_F(TraceLines, EveryKindOfLineEndGivesTheSameLines) {
    // Two whole lines alike, one cut off by the link and so followed by the
    // CR LF that the driver's next write puts ahead of its line, a line
    // without its time, a blank line, and a last line without an end.
    const std::string crLf =
        "10:00:00: 06011200 00130 C:\\x \r\n"
        "10:00:01: 06011200 00130 C:\\x \r\n"
        "10:00:02: cut\r\n\r\n"
        "no time \r\n"
        "\r\n"
        "10:00:03: po\xe8"
        "etak\x81 ";
    int64_t unreadable = 0;
    const std::vector<std::string> expected = LinesOf(crLf, unreadable);
    EXPECT_EQ(expected, (std::vector<std::string>{
                            "10:0:0 [06011200 00130 C:\\x] whole 06011200 00130 C:\\x  #1",
                            "10:0:1 [06011200 00130 C:\\x] whole 06011200 00130 C:\\x  #2",
                            "10:0:2 [cut] cut cut #1",
                            "10:0:3 [po\xe8"
                            "etak\x81] whole početak\u0081  #1",
                        }));
    EXPECT_EQ(unreadable, 1);
    for (const char* lineEnd : {"\n", "\r"}) {
        SCOPED_TRACE(lineEnd == std::string("\n") ? "LF" : "CR");
        int64_t unreadableHere = 0;
        EXPECT_EQ(LinesOf(WithLineEnds(crLf, lineEnd), unreadableHere), expected);
        EXPECT_EQ(unreadableHere, 1);
    }
    // A CR LF cut after its CR by a failed write, and the CR LF of the next write.
    EXPECT_EQ(LinesOf("10:00:00: 06011200 00130 C:\\x \r\r\n10:00:01: 06011200 00130 C:\\x \r\n", unreadable),
              (std::vector<std::string>{expected[0], expected[1]}));
}

TEST_F(TraceLines, OccurrencesAreCountedAcrossBlocksForEveryRepeatedText) {
    // Enough lines to fill many blocks, every CR LF split by a block's end
    // somewhere; one text in every hundred repeats.
    std::string content;
    std::vector<int64_t> expected;
    for (int index = 0; index < 20000; ++index) {
        const bool repeat = index % 100 == 0;
        const std::string text = repeat ? "the same line " : "line " + std::to_string(index) + " ";
        content += "12:34:56: " + text + "\r\n";
        expected.push_back(repeat ? index / 100 + 1 : 1);
    }
    int64_t unreadable = 0;
    const std::vector<std::string> lines = LinesOf(content, unreadable);
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(unreadable, 0);
    for (size_t index = 0; index < lines.size(); ++index) {
        ASSERT_EQ(lines[index].substr(lines[index].rfind('#') + 1), std::to_string(expected[index])) << lines[index];
    }
}

TEST_F(TraceLines, LineFarTooLongIsOneUnreadableLineAndTheNextStillReads) {
    const std::string content = "10:00:00: " + std::string(3 << 20, 'x') + "\r\n10:00:01: after \r\n";
    int64_t unreadable = 0;
    EXPECT_EQ(LinesOf(content, unreadable), (std::vector<std::string>{"10:0:1 [after] whole after  #1"}));
    EXPECT_EQ(unreadable, 1);
}

TEST(LineSightings, SaysForCertainWhatWasNeverMarked) {
    pbxhost::LineSightings sightings;
    int maybes = 0;
    for (int index = 0; index < 100000; ++index) {
        maybes += sightings.Mark("line " + std::to_string(index)) ? 1 : 0;
    }
    EXPECT_LT(maybes, 5) << "a hundred thousand texts, each marked once";
    EXPECT_TRUE(sightings.Mark("line 42"));
    sightings.Clear();
    EXPECT_FALSE(sightings.Mark("line 42"));
}

}  // namespace
