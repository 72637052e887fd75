#include "intake/trace_file.h"

#include "common/date_time.h"
#include "common/messages.h"
#include "core/host_calls.h"
#include "platform/pbxrt.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pbxdrv {
namespace {

constexpr char kLineEnd[] = {'\r', '\n'};
constexpr char kFileNameEnd[] = {'-', 'c', 'o', 'm', 'm', '.', 't', 'r', 'a', 'c', 'e'};
// "HH:MM:SS: "
constexpr size_t kTimePrefixLength = 10;
// "YYYYMMDD-comm.trace", with room for a year past 9999.
constexpr size_t kFileNameCapacity = 16 + sizeof kFileNameEnd;

// `value` in decimal at `out`, zero-padded to at least `width` digits (as
// printf's %0Nd writes a number that is not negative); returns the end.
char* PutNumber(char* out, int value, int width) {
    char digits[12];
    int count = 0;
    auto rest = static_cast<unsigned>(value < 0 ? 0 : value);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    while (count < width) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

// The length of the directory part of `path`: up to its last separator,
// looking no further back than the second character; 0 when there is none.
size_t DirectoryLength(const std::string& path) {
    for (size_t at = path.size(); at-- > 1;)
        if (path[at] == pbxrt::kPathSeparator) return at;
    return 0;
}

// Turns the executable's path in `path` into the path of `date`'s trace
// file beside it: directory, separator, YYYYMMDD-comm.trace.
void MakeTraceFilePath(std::string& path, const DateTimeParts& date) {
    char name[kFileNameCapacity];
    char* end = PutNumber(name, date.year, 4);
    end = PutNumber(end, date.month, 2);
    end = PutNumber(end, date.day, 2);
    end = std::copy(std::begin(kFileNameEnd), std::end(kFileNameEnd), end);
    path.resize(DirectoryLength(path));
    path += pbxrt::kPathSeparator;
    path.append(name, static_cast<size_t>(end - name));
}

// "HH:MM:SS: " at `out`; returns the end.
char* PutTimePrefix(char* out, const DateTimeParts& time) {
    out = PutNumber(out, time.hour, 2);
    *out++ = ':';
    out = PutNumber(out, time.minute, 2);
    *out++ = ':';
    out = PutNumber(out, time.second, 2);
    *out++ = ':';
    *out++ = ' ';
    return out;
}

// The line and its CR LF in one write, so that no other writer's bytes can
// come between them; after a cut line in this file, a CR LF ahead of it.
// Remembers whether this write cut a line: one that put nothing in the
// file leaves the file as it was.
bool AppendLine(pbxrt::TraceFileHandle& file, TraceFileState& traceFile, const std::string& path,
                const DateTimeParts& time, const RecordLine& line, size_t length) {
    char text[sizeof kLineEnd + kTimePrefixLength + kRecordLineSize + sizeof kLineEnd];
    char* end = text;
    const bool afterCutLine = traceFile.fileEndingMidLine == path;
    if (afterCutLine) end = std::copy(std::begin(kLineEnd), std::end(kLineEnd), end);
    end = PutTimePrefix(end, time);
    std::memcpy(end, line.data(), length);
    end += length;
    end = std::copy(std::begin(kLineEnd), std::end(kLineEnd), end);
    size_t written = 0;
    if (pbxrt::TraceFileAppend(&file, text, static_cast<size_t>(end - text), &written) == 0) {
        if (afterCutLine) traceFile.fileEndingMidLine.clear();
        return true;
    }
    if (written > 0) traceFile.fileEndingMidLine = path;
    return false;
}

}  // namespace

void WriteTrace(const DriverContext& context, ClockReading& clock, TraceFileState& traceFile, std::string& pathBuffer,
                const RecordLine& line, int length) {
    const ClockReading& reading = ReadClock(clock);
    const DateTime now = reading.date;
    const DateTimeParts parts = reading.parts;
    std::string& path = pathBuffer;
    if (!reading.partsValid || !pbxrt::ExecutablePath(path)) {
        Log(context, now, messages::kTraceWriteFailed.c_str());
        return;
    }
    MakeTraceFilePath(path, parts);

    pbxrt::TraceFileHandle file{};
    if (pbxrt::TraceFileOpen(path.c_str(), &file) != 0) {
        Log(context, now, messages::kTraceWriteFailed.c_str());
        return;
    }

    // A failed write is reported before the file is closed, as it happens;
    // a failed close only when nothing was reported for the line yet.
    const size_t count = length > 0 ? std::min(static_cast<size_t>(length), line.size()) : 0;
    bool written = AppendLine(file, traceFile, path, parts, line, count);
    if (!written) Log(context, now, messages::kTraceWriteFailed.c_str());
    bool closed = pbxrt::TraceFileClose(&file) == 0;
    if (written && !closed) Log(context, now, messages::kTraceWriteFailed.c_str());
}

}  // namespace pbxdrv
