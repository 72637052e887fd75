// The driver's trace files read line by line, a block at a time, so that a
// file of any size is read in the same small memory: the lines with their
// time of day, and the how-manieth line of its text each is in its file,
// which is the call's identity (host/store/call_identity.h).
//
// Counting the occurrences of every text of a large file would take memory
// of the file's size. Instead a first reading marks each text in a filter
// of fixed size (LineSightings) and notes those that may have come before;
// only those few are then counted exactly by their text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pbxhost {

// One line of a trace file, as the driver received it.
struct TracedLine {
    int hour = 0, minute = 0, second = 0;  // when it was received
    std::string bytes;       // the line as the driver had it, the space it appends to a whole line taken off
    bool whole = false;      // ended by a line end; otherwise cut off by the link (fed so again)
    std::string traced;      // the line as traced (Windows-1250), the appended space kept
    std::string text;        // the same in UTF-8: what identifies the line's call
    int64_t occurrence = 0;  // the how-manieth line of this text in the file
};

// The driver keeps at most this many characters of a line.
inline constexpr size_t kTracedLineCapacity = 112;

// The lines of a trace file one at a time, read a block at a time: a CR
// or an LF ends a line, CR LF as one, as the driver ends its lines at
// either and keeps neither. Empty lines are none.
class TraceLineReader {
public:
    TraceLineReader() = default;
    ~TraceLineReader();
    TraceLineReader(const TraceLineReader&) = delete;
    TraceLineReader& operator=(const TraceLineReader&) = delete;

    bool Open(const std::string& path, std::string& error);
    void OpenText(std::string_view content);  // the same over text in memory
    // The next line's bytes without its end, valid until the next call;
    // false at the end (`error` empty) or when the file cannot be read.
    bool Next(std::string_view& raw, std::string& error);
    void Close();

private:
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    size_t filled_ = 0;
    size_t next_ = 0;
    bool ended_ = false;
    bool skipping_ = false;  // the rest of a line too long to be the driver's
};

// Hands every line of the file at `path` to `visit`, which answers whether
// to go on. False with a message when the file cannot be read.
bool ForEachRawTraceLine(const std::string& path, const std::function<bool(std::string_view raw)>& visit,
                         std::string& error);
// The same over text in memory.
void ForEachRawTraceLineIn(std::string_view content, const std::function<bool(std::string_view raw)>& visit);

// Reads "HH:MM:SS: " and the line's bytes; false for a line that is none of
// the driver's (no time prefix, nothing after it, or longer than a record
// line: one glued to the line before by a failed write).
bool ParseTracedLine(std::string_view raw, TracedLine& line);

// A filter of fixed size in which texts are marked: it tells for certain
// that a text was never marked, and only rarely says "maybe" of one that
// was not (about once in 250,000 at a million marks).
class LineSightings {
public:
    LineSightings();
    // Marks `text`; true when it may have been marked before.
    bool Mark(std::string_view text);
    void Clear();

private:
    std::vector<uint64_t> bits_;
};

// The first reading of a trace file: how many lines it has, how many are
// no lines of the driver's, and which texts may occur more than once.
struct TraceFileCensus {
    int64_t lines = 0;
    int64_t unreadable = 0;
    std::set<std::string> mayRepeat;  // traced texts marked more than once (exact set: few)
};
bool TakeTraceFileCensus(const std::string& path, TraceFileCensus& census, std::string& error);

// The second reading: every line the driver wrote, with its occurrence, in
// order, to `visit` (which answers whether to go on). `census` comes from
// the first reading of the same file.
bool ForEachTracedLine(const std::string& path, const TraceFileCensus& census,
                       const std::function<bool(const TracedLine& line)>& visit, std::string& error);

// How many lines of the file at `path` are `traced` (the line as traced,
// without time or line end). 0 when the file cannot be read.
int64_t CountTracedLine(const std::string& path, std::string_view traced);
// How many lines of the file at `path` are each text (as CountTracedLine
// counts them), into `counts`; false when the file cannot be read.
bool CountEveryTracedLine(const std::string& path, std::unordered_map<std::string, int64_t>& counts);

// The name the driver gives the trace file of `date` (YYYY-MM-DD) in
// `directory`: DIRECTORY/YYYYMMDD-comm.trace.
std::string TraceFilePath(const std::string& directory, const std::string& date);

}  // namespace pbxhost
