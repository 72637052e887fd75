// The driver's dates as text: days since 30 December 1899, the fraction
// being the time of day, read back to the nearest second.
#pragma once

#include <pbxdrv/driver.h>

#include <cstdint>
#include <string>

namespace pbxhost {

struct CalendarParts {
    int year, month, day, hour, minute, second;
};

// False when the value is not a valid date of the years 100 to 9999.
bool DateTimeToParts(const DateTime& value, CalendarParts& parts);
// "YYYY-MM-DD HH:MM:SS"; false (text left alone) when the value is not valid.
bool FormatDateTime(const DateTime& value, std::string& text);
// A span's length in whole seconds, rounded to the nearest second.
int64_t SpanSeconds(const DateTimeSpan& span);
// The number of days of `month` (1-12) in `year` of the Gregorian
// calendar; 0 for a month outside 1-12.
int DaysInMonth(int year, int month);
// Whether `text` is a date "YYYY-MM-DD" that exists (years 1 to 9999).
bool IsCalendarDateText(const std::string& text);
// The day before and the day after a date "YYYY-MM-DD" (which must exist).
std::string DayBefore(const std::string& day);
std::string DayAfter(const std::string& day);
// The local wall-clock time now, "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText();
// The same into `text`, which keeps its buffer.
void FormatLocalTime(std::string& text);

}  // namespace pbxhost
