// Rebuilding calls from the driver's trace files: each traced line is fed to
// the driver again, without its time prefix, with the driver's clock set to
// when the line was received (the file's day and the line's time), so that
// the year comes out as it did then. The trace file is not written again,
// and a call already stored (the same day, line and occurrence of that line
// in the file: its identity) is not stored twice, however often a file is
// imported, and whoever else stores it at the same time.
//
// A file is read twice, a block at a time (trace_lines.h), so that a file
// of any size takes the same small memory: once for which texts may repeat,
// once to feed the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/import/trace_lines.h"
#include "host/runtime/module_loader.h"
#include "host/settings/settings.h"
#include "host/store/calls.h"
#include "host/store/store.h"

namespace pbxhost {

// The day of a trace file from its name, YYYYMMDD-comm.trace, as
// YYYY-MM-DD; false for any other name or a day that does not exist.
bool TraceFileDate(const std::string& path, std::string& date);

// False, with a message, when `path` must not be replayed by record mode:
// a file in `traceDirectory`, where the driver appends every line it reads
// (so a replay of today's trace would read its own lines for ever), or any
// trace file, whose time prefix record mode would read as a wrong date.
bool MayReplayInRecordMode(const std::string& path, const std::string& traceDirectory, std::string& error);

// A trace file ready to import: its day, and the first reading's census.
struct TraceFileToImport {
    std::string path;
    std::string date;  // YYYY-MM-DD, from the file's name
    TraceFileCensus census;
};
// Reads the file once (file.path and file.date set). False with a message.
bool PrepareTraceImport(TraceFileToImport& file, std::string& error);

struct ImportCounts {
    int64_t lines = 0;
    int64_t stored = 0;        // calls stored now
    int64_t storedBefore = 0;  // calls found stored already
    int64_t refused = 0;       // calls the store refused for what they hold
};

// Where the calls the driver hands over during an import go: `take` gets
// each (false with a message to give up); `finish` after the last.
struct ImportedCalls {
    std::function<bool(const CallRow& call, ImportCounts& counts, std::string& error)> take;
    std::function<bool(ImportCounts& counts, std::string& error)> finish;
};
// Into `store`, in transactions of a few hundred calls.
ImportedCalls StoreImportedCalls(Store& store);

// Feeds the driver's lines of `file` to the driver in record mode
// (settings: internal lines and the tariff), from its `firstLine`-th line
// on (0 the first; the lines before only count the occurrences), and hands
// each outgoing call it hands over to `calls`. False with a message when
// they fail or a stop was asked; what was stored until then stays, and
// importing the file again stores only the rest.
bool ImportTraceFile(const TraceFileToImport& file, const Settings& settings, const DriverModule& module,
                     const ImportedCalls& calls, ImportCounts& counts, std::string& error, int64_t firstLine = 0);

}  // namespace pbxhost
