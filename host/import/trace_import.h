// Rebuilding calls from the driver's trace files: each traced line is fed to
// the driver again, without its time prefix, with the driver's clock set to
// when the line was received (the file's day and the line's time), so that
// the year comes out as it did then. The trace file is not written again,
// and a call already stored (the same day, line and occurrence of that line
// in the file) is not stored twice, however often a file is imported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/runtime/module_loader.h"
#include "host/settings/settings.h"
#include "host/store/store.h"

namespace pbxhost {

// One line of a trace file, as the driver received it.
struct TracedLine {
    int hour = 0, minute = 0, second = 0;  // when it was received
    std::string bytes;       // the line as the driver had it, the space it appends to a whole line taken off
    bool whole = false;      // ended by a line end; otherwise cut off by the link (fed so again)
    std::string text;        // its text (Windows1250ToUtf8), as the live host stores it: what identifies its call
    int64_t occurrence = 0;  // the how-manieth line of this text in the file
};

struct TraceFile {
    std::string path;
    std::string date;  // YYYY-MM-DD, from the file's name
    std::vector<TracedLine> lines;
    int64_t unreadable = 0;  // lines without the time prefix, or longer than a record line
};

// The day of a trace file from its name, YYYYMMDD-comm.trace, as
// YYYY-MM-DD; false for any other name or a day that does not exist.
bool TraceFileDate(const std::string& path, std::string& date);

// The lines of a trace file's `content`: each "HH:MM:SS: " and the line's
// bytes, ended by CR LF, LF or CR (a last line without an end counts too).
void ReadTraceLines(const std::string& content, TraceFile& file);

// Reads the lines of the file at file.path (file.date set by TraceFileDate).
// False with a message.
bool ReadTraceFile(TraceFile& file, std::string& error);

// False, with a message, when `path` must not be replayed by record mode:
// a file in `traceDirectory`, where the driver appends every line it reads
// (so a replay of today's trace would read its own lines for ever), or any
// trace file, whose time prefix record mode would read as a wrong date.
bool MayReplayInRecordMode(const std::string& path, const std::string& traceDirectory, std::string& error);

struct ImportCounts {
    int64_t lines = 0;
    int64_t stored = 0;        // calls stored now
    int64_t storedBefore = 0;  // calls found stored already
    int64_t refused = 0;       // calls the store refused for what they hold
};

// Feeds `file` to the driver in record mode (settings: internal lines and
// the tariff) and stores each outgoing call it hands over, in transactions
// of a few hundred calls. False with a message when the database fails or
// a stop was asked; what was stored until then stays, and importing the
// file again stores only the rest.
bool ImportTraceFile(const TraceFile& file, const Settings& settings, const DriverModule& module, Store& store,
                     ImportCounts& counts, std::string& error);

}  // namespace pbxhost
