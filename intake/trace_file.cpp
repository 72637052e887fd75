#include "intake/trace_file.h"

#include "common/date_time.h"
#include "common/messages.h"
#include "core/host_calls.h"
#include "platform/pbxrt.h"

#include <cstdio>
#include <string>

namespace pbxdrv {
namespace {

// The directory of `path`: everything before its last separator, looking no
// further back than the second character; empty when there is none.
std::string DirectoryOf(const std::string& path) {
    for (size_t at = path.size(); at-- > 1;)
        if (path[at] == pbxrt::kPathSeparator) return path.substr(0, at);
    return std::string();
}

constexpr char kLineEnd[] = "\r\n";

// The line and its CR LF in one write, so that no other writer's bytes can
// come between them; after a cut line in this file, a CR LF ahead of it.
// Remembers whether this write cut a line: one that put nothing in the
// file leaves the file as it was.
bool AppendLine(pbxrt::TraceFileHandle& file, TraceFileState& traceFile, const std::string& path,
                std::string& text) {
    const bool afterCutLine = traceFile.fileEndingMidLine == path;
    if (afterCutLine) text.insert(0, kLineEnd);
    text += kLineEnd;
    size_t written = 0;
    if (pbxrt::TraceFileAppend(&file, text.data(), text.size(), &written) == 0) {
        if (afterCutLine) traceFile.fileEndingMidLine.clear();
        return true;
    }
    if (written > 0) traceFile.fileEndingMidLine = path;
    return false;
}

}  // namespace

std::string TraceFilePath(const std::string& directory, const DateTimeParts& date) {
    char fileName[32];
    std::snprintf(fileName, sizeof fileName, "%04d%02d%02d-comm.trace", date.year, date.month, date.day);
    std::string path = directory;
    path += pbxrt::kPathSeparator;
    path += fileName;
    return path;
}

void WriteTrace(const DriverContext& context, TraceFileState& traceFile, const RecordLine& line, int length) {
    DateTime now = CurrentDateTime();
    DateTimeParts parts{};
    std::string executable;
    if (!ReadDateTimeParts(now, parts) || !pbxrt::ExecutablePath(executable)) {
        Log(context, now, messages::kTraceWriteFailed.c_str());
        return;
    }

    std::string path = TraceFilePath(DirectoryOf(executable), parts);
    pbxrt::TraceFileHandle file{};
    if (pbxrt::TraceFileOpen(path.c_str(), &file) != 0) {
        Log(context, now, messages::kTraceWriteFailed.c_str());
        return;
    }

    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d: ", parts.hour, parts.minute, parts.second);
    std::string text = prefix;
    if (length > 0) text.append(line.data(), static_cast<size_t>(length));

    // A failed write is reported before the file is closed, as it happens;
    // a failed close only when nothing was reported for the line yet.
    bool written = AppendLine(file, traceFile, path, text);
    if (!written) Log(context, now, messages::kTraceWriteFailed.c_str());
    bool closed = pbxrt::TraceFileClose(&file) == 0;
    if (written && !closed) Log(context, now, messages::kTraceWriteFailed.c_str());
}

}  // namespace pbxdrv
