#include "records/call_record_interpreter.h"

#include "common/date_time.h"
#include "common/messages.h"
#include "core/host_calls.h"
#include "records/call_record_format.h"
#include "records/internal_line_list.h"

namespace pbxdrv {
namespace {

// The kind given to StoreCallRecord with every call record.
constexpr int kCallRecordKind = 105;

bool IsOutgoing(const char* callType) { return callType[0] == 0 || callType[0] == 'M'; }

// The messages of a dated call: calling, called, trunk, pulses, then the
// start's day, month, year, hour and minute.
using CallMessage = MessageFormat<const char*, const char*, const char*, int, int, int, int, int, int>;

void LogCall(const DriverContext& context, const DateTime& stamp, CallMessage format, const CallRecordFields& fields,
             const DateTimeParts& start) {
    LogFormat(context, stamp, format, fields.callingNumber, fields.calledNumber, fields.trunk, fields.pulses, start.day,
              start.month, start.year, start.hour, start.minute);
}

}  // namespace

void ParseCallRecord(const DriverContext& context, RecordModeState& state) {
    const ClockReading& reading = ReadClock(state.clock);
    const DateTime stamp = reading.date;
    const DateTimeParts now = reading.parts;

    CallRecordFields fields{};
    CutCallRecord(state.line, fields);

    int endYear = YearFromClock(fields.endMonth, now);
    DateTime end = MakeDateTime(endYear, fields.endMonth, fields.endDay, fields.endHour, fields.endMinute, 0);
    if (end.Status != DATETIME_VALID) {
        LogFormat(context, stamp, messages::kWrongDateCall, fields.callingNumber, fields.calledNumber, fields.pulses);
        return;
    }

    DateTimeSpan duration = MakeDateTimeSpan(0, fields.durationHours, fields.durationMinutes, fields.durationSeconds);
    DateTime startDate = SubtractSpan(end, duration);
    // StoreCallRecord takes the start twice, as its date and as its time,
    // each a record of its own holding the whole moment.
    DateTime startTime = startDate;
    DateTimeParts start{};
    ReadDateTimeParts(startDate, start);

    if (!IsOutgoing(fields.callType)) {
        LogCall(context, stamp, messages::kInternalOrIncomingCall, fields, start);
        return;
    }
    if (IsInternalTrunk(state.internalLineList, fields.trunkNumber)) {
        LogCall(context, stamp, messages::kBetweenExchangesCall, fields, start);
        return;
    }
    LogCall(context, stamp, messages::kOutgoingCall, fields, start);
    if (context.StoreCallRecord)
        context.StoreCallRecord(context.Owner, kCallRecordKind, &startDate, &startTime, &duration, fields.callingNumber,
                                fields.pulses, 0, 0, fields.calledNumber);
}

}  // namespace pbxdrv
