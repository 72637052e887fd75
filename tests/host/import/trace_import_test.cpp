// The lines of a trace file as the import reads them: whatever the file's
// line ends (CR LF as the driver writes them, LF alone, CR alone), the same
// lines, with the same text and occurrence that identify their calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/import/trace_import.h"

namespace {

using pbxhost::ReadTraceLines;
using pbxhost::TraceFile;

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

std::vector<std::string> LinesOf(const std::string& content, int64_t& unreadable) {
    TraceFile file;
    ReadTraceLines(content, file);
    unreadable = file.unreadable;
    std::vector<std::string> lines;
    for (const pbxhost::TracedLine& line : file.lines) {
        lines.push_back(Shown(line));
    }
    return lines;
}

TEST(TraceLines, EveryKindOfLineEndGivesTheSameLines) {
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

}  // namespace
