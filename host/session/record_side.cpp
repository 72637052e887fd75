#include "host/session/record_side.h"

#include <cstring>

#include "common/messages.h"
#include "host/import/call_record.h"
#include "host/runtime/stop_signal.h"
#include "host/session/alert_service.h"

namespace pbxhost {

namespace {

// The record mode messages that are the driver's warnings: what went wrong
// with a line or its trace. These are kept in the store; the line and call
// reports are the log's.
bool IsRecordWarning(const char* text) {
    namespace messages = pbxdrv::messages;
    return std::strcmp(text, messages::kPacketTooShort.c_str()) == 0 ||
           std::strcmp(text, messages::kPartialPacket.c_str()) == 0 ||
           std::strcmp(text, messages::kTraceWriteFailed.c_str()) == 0 ||
           std::strncmp(text, messages::kWrongDateCall.c_str(), std::strcspn(messages::kWrongDateCall.c_str(), "%")) ==
               0;
}

void CountCall(RecordSide& record) {
    const std::string day = record.call.receivedAt.substr(0, 10);
    if (day != record.countedDay) {
        record.countedDay = day;
        record.callsToday = 0;
    }
    ++record.callsToday;
}

void ForgetSightings(RecordSide& record, const std::string& date) {
    record.sightings.Clear();
    record.sightingsDate = date;
    record.countingTraced = false;
    record.tracedCounts = {};
}

// The how-manieth line of its text in its trace file the line just traced is.
int64_t TracedOccurrence(RecordSide& record) {
    if (record.countingTraced) {
        const auto counted = record.tracedCounts.find(record.tracedBytes);
        return counted != record.tracedCounts.end() ? counted->second : 0;
    }
    if (!record.mayBeTracedBefore) {
        return 1;
    }
    const std::string path = TraceFilePath(record.trace.directory, record.tracedDate);
    const int64_t count = CountTracedLine(path, record.tracedBytes);
    // Mostly the filter's rare "maybe" of a new text; a text that does
    // repeat is likely one of many (a replay, a buffer sent again).
    if (count > 1 && CountEveryTracedLine(path, record.tracedCounts)) {
        record.countingTraced = true;
    }
    return count;
}

}  // namespace

void PBX_CALLBACK StoreCallRecord(void* owner, int, const DateTime* startDate, const DateTime*,
                                  const DateTimeSpan* duration, const char* callingNumber, int pulses, int, int,
                                  const char* calledNumber) {
    HostSession& session = *static_cast<HostSession*>(owner);
    if (session.record == nullptr) {
        return;
    }
    RecordSide& record = *session.record;
    CallRow& call = record.call;
    ReadCallRecord(startDate, duration, callingNumber, pulses, calledNumber, session.settings.tariff, call);
    // A line the trace file did not take has no identity there. One it
    // took is the how-manieth line of its text in that file: the first,
    // unless the day's sightings say it may have come before; then the
    // file itself is counted (0, its next occurrence when stored, if the
    // file cannot be read).
    call.traceDate.clear();
    call.traceLine.clear();
    call.traceOccurrence = 0;
    if (record.traced) {
        call.traceDate = record.tracedDate;
        call.traceLine = record.tracedLine;
        call.traceOccurrence = TracedOccurrence(record);
    }
    CountCall(record);
    // In the spool before the driver goes on; stored by the queue's writer.
    if (session.writes != nullptr) {
        QueueCall(*session.writes, call);
    }
    CheckCall(session.alerts, CallFactsOf(call));
}

bool NoteRecordMessage(RecordSide& record, const char* text, const MessageRow& message) {
    namespace messages = pbxdrv::messages;
    // A full line is reported as "Primljen je paket podataka:" and then the
    // line itself, which is traced right after; a failed trace is said next.
    if (record.partialFollows) {
        // The part of a line a warning announced: kept with its warning.
        record.partialFollows = false;
        return true;
    }
    if (record.lineFollows) {
        record.tracedBytes = text;
        record.tracedLine = message.text;
        record.tracedDate = message.stamp.substr(0, 10);
        record.traced = true;
        if (record.tracedDate != record.sightingsDate) {
            // A new day: a new trace file, whose lines are all new.
            ForgetSightings(record, record.tracedDate);
        }
        record.mayBeTracedBefore = record.sightings.Mark(record.tracedBytes);
        if (record.countingTraced) {
            ++record.tracedCounts[record.tracedBytes];
        }
        record.lastRecordAt = message.loggedAt;
        record.lineFollows = false;
        return record.keepRecordMessages;
    }
    if (std::strcmp(text, messages::kTraceWriteFailed.c_str()) == 0) {
        // The line counted is not in the file after all.
        if (record.traced && record.countingTraced) {
            --record.tracedCounts[record.tracedBytes];
        }
        record.traced = false;
    }
    record.lineFollows = std::strcmp(text, messages::kPacketReceived.c_str()) == 0;
    record.partialFollows = std::strcmp(text, messages::kPartialPacket.c_str()) == 0;
    return record.keepRecordMessages || IsRecordWarning(text);
}

void MarkTracedLines(RecordSide& record, const std::string& date) {
    ForgetSightings(record, date);
    TracedLine line;
    std::string ignored;
    ForEachRawTraceLine(
        TraceFilePath(record.trace.directory, date),
        [&](std::string_view raw) {
            if (ParseTracedLine(raw, line)) {
                record.sightings.Mark(line.traced);
            }
            // A stop ends the look: the driver takes no line after it.
            return !IsStopAsked();
        },
        ignored);
}

void StartRecordRun(RecordSide& record) {
    record.lineFollows = false;
    record.partialFollows = false;
    record.tracedBytes.clear();
    record.tracedLine.clear();
    record.tracedDate.clear();
    record.traced = false;
}

}  // namespace pbxhost
