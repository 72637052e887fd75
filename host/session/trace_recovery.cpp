#include "host/session/trace_recovery.h"

#include <unistd.h>

#include <algorithm>

#include "host/import/trace_import.h"
#include "host/runtime/stop_signal.h"
#include "host/session/record_side.h"
#include "host/text/date_text.h"

namespace pbxhost {

namespace {

// The driver's lines of `file` up to and including the one that is
// `text`'s `occurrence`-th: -1 when the file has no such line.
int64_t LinesUpTo(const TraceFileToImport& file, const std::string& text, int64_t occurrence) {
    int64_t counted = 0;
    int64_t through = -1;
    std::string ignored;
    ForEachTracedLine(
        file.path, file.census,
        [&](const TracedLine& line) {
            ++counted;
            if (line.text == text && line.occurrence == occurrence) {
                through = counted;
                return false;
            }
            return !IsStopAsked();
        },
        ignored);
    return through;
}

}  // namespace

TracedCallsEnd FindTracedCallsEnd(Store& store, const std::string& today) {
    TracedCallsEnd end;
    std::string error;
    end.known = FindLastTracedCall(store, DayBefore(today), end.last, end.found, error);
    if (!end.known) {
        Note(LogPriority::Warning,
             error + "; the trace files' calls past the last one stored are not looked for at this start");
    }
    return end;
}

void RecoverTracedCalls(HostSession& session, const DriverModule& module, const TracedCallsEnd& end,
                        const std::string& today) {
    if (!end.known || session.record == nullptr || session.writes == nullptr) {
        return;
    }
    const std::string& directory = session.record->trace.directory;
    // The last call handed over: the store's, or a later one an earlier run
    // left in the spool (a store that failed then).
    CallRow last = end.last;
    bool found = end.found;
    CallRow spooled;
    if (LastCallLeftInSpool(*session.writes, spooled) && spooled.traceDate >= DayBefore(today)) {
        if (!found || spooled.traceDate > last.traceDate) {
            last = spooled;
            found = true;
        } else if (spooled.traceDate == last.traceDate) {
            // The same day: the one further down its file.
            TraceFileToImport file;
            file.path = TraceFilePath(directory, last.traceDate);
            file.date = last.traceDate;
            std::string error;
            if (PrepareTraceImport(file, error) && LinesUpTo(file, spooled.traceLine, spooled.traceOccurrence) >
                                                       LinesUpTo(file, last.traceLine, last.traceOccurrence)) {
                last = spooled;
            }
        }
    }
    ImportCounts counts;
    ImportedCalls calls;
    calls.take = [&session](const CallRow& call, ImportCounts& taken, std::string&) {
        QueueCall(*session.writes, call);
        ++taken.stored;
        return true;
    };
    calls.finish = [](ImportCounts&, std::string&) { return true; };
    // The files to look at: the last call's, then every day after it up to today's.
    for (std::string day = found ? last.traceDate : DayBefore(today); day <= today && !IsStopAsked();
         day = DayAfter(day)) {
        TraceFileToImport file;
        file.path = TraceFilePath(directory, day);
        file.date = day;
        std::string error;
        if (access(file.path.c_str(), F_OK) != 0 || !PrepareTraceImport(file, error)) {
            continue;
        }
        int64_t firstLine = 0;
        if (found && day == last.traceDate) {
            // A last call whose line is not in its file leaves every call of the file to look at.
            firstLine = std::max<int64_t>(0, LinesUpTo(file, last.traceLine, last.traceOccurrence));
        }
        if (firstLine < file.census.lines) {
            ImportCounts fileCounts;
            if (!ImportTraceFile(file, session.settings, module, calls, fileCounts, error, firstLine)) {
                Note(LogPriority::Warning,
                     "cannot read " + file.path + " for calls past the last one stored: " + error);
            }
            counts.stored += fileCounts.stored;
        }
    }
    if (counts.stored > 0) {
        Note(LogPriority::Notice,
             std::to_string(counts.stored) + " call" + (counts.stored == 1 ? "" : "s") +
                 " of the trace files past the last one handed over when pbxhost last ran: handed to the store");
    }
}

}  // namespace pbxhost
