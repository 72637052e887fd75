// Dates and spans as the host sees them: a count of days since 30 December
// 1899 midnight with a status. Plain functions over the DateTime and
// DateTimeSpan records of driver.h.
#pragma once

#include <pbxdrv/driver.h>

#include "platform/pbxrt.h"

#include <cstdint>

namespace pbxdrv {

// Calendar parts of a date, read back rounded to the nearest second.
struct DateTimeParts {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// A date from its parts; status invalid when a part is out of its range
// (month 1-12, day within that month of the Gregorian calendar, hour 0-23,
// minute and second 0-59, nothing negative).
DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second);
// The current local time, to the second (through the runtime's clock).
DateTime CurrentDateTime();
// The parts of a valid date; false for a date that is not valid.
bool ReadDateTimeParts(const DateTime& date, DateTimeParts& parts);

// One reading of the clock, kept by its reader: the local time, the date
// CurrentDateTime makes of it, and that date's parts as ReadDateTimeParts
// reads them (all zero, `partsValid` false, when the date is not valid).
struct ClockReading {
    pbxrt::LocalTime local;
    DateTime date;
    DateTimeParts parts;
    bool partsValid;
    bool taken;  // false until the first reading
};
// Reads the clock into `reading`. A line asks for the time several times,
// mostly within one second: while the clock shows the time of the last
// reading, its date and parts are kept instead of made again.
const ClockReading& ReadClock(ClockReading& reading);

// The year, from the clock, of a date known only by its month: that of the
// latest such month up to `now`, so last year when the month comes later in
// the year than now's month, now's year otherwise. Call records carry no year and are
// dated by this rule.
int YearFromClock(int month, const DateTimeParts& now);

// A span from days, hours, minutes and seconds; no part is limited.
DateTimeSpan MakeDateTimeSpan(double days, int hours, int minutes, int seconds);
// The span's whole seconds, truncated toward zero.
int64_t WholeSeconds(const DateTimeSpan& span);

// date - span, and later - earlier. A result is invalid when an operand is
// not valid.
DateTime SubtractSpan(const DateTime& date, const DateTimeSpan& span);
DateTimeSpan SubtractDates(const DateTime& later, const DateTime& earlier);

}  // namespace pbxdrv
