// Record mode's part of a session: the trace files, the line the driver
// reported last (it identifies the call that comes with it), and what the
// host says of the link in its status row.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <pbxdrv/driver.h>

#include "host/import/trace_lines.h"
#include "host/session/host_session.h"
#include "host/session/trace_directory.h"
#include "host/store/calls.h"

namespace pbxhost {

struct RecordSide {
    TraceDirectory trace;  // where the trace files go, pruned once a day
    // The record line messages of the driver keep in the store besides its
    // warnings (keep_record_messages); otherwise they go to the log only.
    bool keepRecordMessages = false;

    // The last full record line the driver reported, as it came (Windows-
    // 1250) and as stored (UTF-8), the day it was traced on, and whether
    // the trace file took it; together they identify the call it brings.
    bool lineFollows = false;     // the next message is the line itself
    bool partialFollows = false;  // the next message is the part of a line a warning announced
    std::string tracedBytes;
    std::string tracedLine;
    std::string tracedDate;
    bool traced = false;
    // Whether a line of that text may have been traced before that day:
    // then its occurrence is counted in the trace file, else it is the first.
    bool mayBeTracedBefore = false;
    // The texts traced on `sightingsDate`, filled from its trace file when
    // the host starts and marked with every line since.
    LineSightings sightings;
    std::string sightingsDate;
    // Once a text of that day is found traced more than once (a capture
    // replayed again, lines the exchange sent twice), every text of the
    // day's trace file counted exactly, from then on here rather than by
    // reading the file again for each line that may repeat.
    bool countingTraced = false;
    std::unordered_map<std::string, int64_t> tracedCounts;

    // For the status row.
    std::string lastRecordAt;
    std::string countedDay;  // the day callsToday counts
    int64_t callsToday = 0;

    CallRow call;  // filled by StoreCallRecord, its buffers kept
};

// The driver's StoreCallRecord.
void PBX_CALLBACK StoreCallRecord(void* owner, int, const DateTime* startDate, const DateTime*,
                                  const DateTimeSpan* duration, const char* callingNumber, int pulses, int, int,
                                  const char* calledNumber);

// What a message of the driver (as it came, `text`; as stored, `message`)
// tells of the line and the call that follow it. True when it belongs in
// the store, not only in the log: a warning, or any message with
// keep_record_messages.
bool NoteRecordMessage(RecordSide& record, const char* text, const MessageRow& message);

// Clears what one run of the driver leaves behind, before the next run.
void StartRecordRun(RecordSide& record);
// Marks every line of the trace file of `date` (YYYY-MM-DD) as traced, for
// a host that starts that day; a stop ends the look early.
void MarkTracedLines(RecordSide& record, const std::string& date);

}  // namespace pbxhost
