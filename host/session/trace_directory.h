// Where the driver writes record mode's trace files, and how long they are
// kept. The driver puts them in the directory of the program's path as the
// runtime reports it, so pbxhost names another directory by answering that
// question itself (the runtime's executable-path seam); the driver is none
// the wiser.
#pragma once

#include <string>

#include "host/settings/settings.h"
#include "platform/pbxrt.h"

namespace pbxhost {

struct TraceDirectory {
    std::string directory;        // where the files go, without a trailing '/'
    bool named = false;           // trace_dir given; otherwise the program's own directory
    int keepDays = 0;             // 0: every file is kept
    std::string answeredPath;     // what the runtime answers for the program's path
    pbxrt::LocalTime prunedOn{};  // the local date of the last pruning; year 0 before the first
};

// trace_dir (made absolute) or the directory of the program, with trace_keep_days.
TraceDirectory ResolveTraceDirectory(const Settings& settings);

// False with the reason when the driver could not create and append to
// trace files in `directory`; `readOnlyPlace` (when given) tells whether the
// file system refuses every write there (read-only, or outside the
// sandbox of a service), which no retry mends.
bool TraceDirectoryIsWritable(const std::string& directory, std::string& reason, bool* readOnlyPlace = nullptr);

// For record mode: warns on standard error when the directory cannot be
// written, points the driver's trace files at it when trace_dir is given,
// and prunes old files. `trace` must stay where it is until EndTracing.
void BeginTracing(TraceDirectory& trace);
// Gives the runtime back its own executable path (the other answers
// pbxhost gives it stay).
void EndTracing();

// Removes the files named YYYYMMDD-comm.trace in `directory` dated
// `keepDays` or more days before `today`, so that today's and those of
// the keepDays - 1 days before stay; other files are left alone. Returns
// how many were removed; the first failure is described in `error`.
int RemoveOldTraceFiles(const std::string& directory, int keepDays, const pbxrt::LocalTime& today, std::string& error);

// When keepDays is set and the local date (the runtime's clock) is not the
// one of the last pruning: prunes, saying on standard error what it removed.
void PruneTraceFilesOncePerDay(TraceDirectory& trace);

}  // namespace pbxhost
