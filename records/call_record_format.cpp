#include "records/call_record_format.h"

#include "records/number_reading.h"

#include <cstring>
#include <initializer_list>

namespace pbxdrv {
namespace {

// Positions whose bytes belong to no field.
constexpr size_t kCutPositions[] = {8, 14, 19, 22, 33, 54, 65, 81, 88, 92, 95, 98, 102};

constexpr size_t kEndMonth = 0;
constexpr size_t kEndDay = 2;
constexpr size_t kEndHour = 4;
constexpr size_t kEndMinute = 6;
constexpr size_t kDurationHours = 9;
constexpr size_t kDurationMinutes = 10;
constexpr size_t kDurationSeconds = 12;
constexpr size_t kPulses = 15;
constexpr size_t kCallType = 20;
constexpr size_t kCalledNumber = 34;
constexpr size_t kCallingNumber = 55;
constexpr size_t kTrunk = 99;

// A byte is trimmed when, taken as a signed byte, it is at most a blank.
bool IsTrimmable(char byte) { return byte != 0 && static_cast<signed char>(byte) <= 0x20; }

// Seconds at 12-13, or, when 13 is blank, tenths of a minute at 12.
int ReadDurationSeconds(const RecordLine& line) {
    const char* seconds = line.data() + kDurationSeconds;
    if (seconds[1] == ' ') return 6 * ReadNumberInColumns(seconds, 1);
    return ReadNumberInColumns(seconds, 2);
}

}  // namespace

void TrimField(char* field) {
    size_t leading = 0;
    while (IsTrimmable(field[leading])) ++leading;
    if (field[leading] == 0) {
        field[0] = 0;
        return;
    }
    size_t length = std::strlen(field + leading);
    if (leading > 0) std::memmove(field, field + leading, length + 1);
    while (length > 0 && IsTrimmable(field[length - 1])) field[--length] = 0;
}

void CutCallRecord(RecordLine& line, CallRecordFields& fields) {
    for (size_t position : kCutPositions) line[position] = 0;

    // Numbers of the date, time and duration are read over their own columns.
    char* text = line.data();
    fields.endMonth = ReadNumberInColumns(text + kEndMonth, 2);
    fields.endDay = ReadNumberInColumns(text + kEndDay, 2);
    fields.endHour = ReadNumberInColumns(text + kEndHour, 2);
    fields.endMinute = ReadNumberInColumns(text + kEndMinute, 2);
    fields.durationHours = ReadNumberInColumns(text + kDurationHours, 1);
    fields.durationMinutes = ReadNumberInColumns(text + kDurationMinutes, 2);
    fields.durationSeconds = ReadDurationSeconds(line);

    char* pulses = text + kPulses;
    char* callType = text + kCallType;
    char* calledNumber = text + kCalledNumber;
    char* callingNumber = text + kCallingNumber;
    char* trunk = text + kTrunk;
    for (char* field : {pulses, callType, calledNumber, callingNumber, trunk}) TrimField(field);

    fields.pulses = ReadNumber(pulses);
    fields.callType = callType;
    fields.calledNumber = calledNumber;
    fields.callingNumber = callingNumber;
    fields.trunk = trunk;
    fields.trunkNumber = ReadNumber(trunk);
}

}  // namespace pbxdrv
