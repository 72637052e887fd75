// The exchange's call record line: fields in fixed columns, separated in
// place by zeros so each reads as its own zero-terminated text.
#pragma once

#include "core/record_line.h"

#include <cstddef>

namespace pbxdrv {

// The fields as read from one cut line. Texts point into the line.
struct CallRecordFields {
    int endMonth;
    int endDay;
    int endHour;
    int endMinute;
    int durationHours;
    int durationMinutes;
    int durationSeconds;  // already converted from tenths of a minute when so printed
    int pulses;
    const char* callType;
    const char* calledNumber;
    const char* callingNumber;
    const char* trunk;
    int trunkNumber;
};

// Trims one zero-terminated field in place: bytes 0x01-0x20 and 0x80-0xFF
// go from both ends; the text starts at the field's first position after.
void TrimField(char* field);

// Cuts a full record line at its 13 separator positions, trims the text
// fields and reads the numbers. The fields' texts point into `line`.
void CutCallRecord(RecordLine& line, CallRecordFields& fields);

}  // namespace pbxdrv
