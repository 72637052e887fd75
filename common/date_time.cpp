/*
 * Converts between calendar parts and a count of days from 30 December 1899, and does arithmetic
 * on such counts. Parts become a day number, then a linear count, then the stored form, in which
 * times before the epoch run differently; reading parts and subtracting turn that form back into a
 * linear count first. An invalid date shows as a status or a false return. A ClockReading belongs
 * to its caller and keeps the last conversion for reuse within the same second.
 */
#include "common/date_time.h"

#include "platform/pbxrt.h"

#include <cmath>

namespace pbxdrv {
namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kHalfSecondInDays = 1.0 / 172800.0;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1 January of year 1 (proleptic Gregorian) to the given date.
int64_t DayNumber(int64_t year, int month, int day) {
    // Shift the year so that it starts in March: the leap day falls last.
    int64_t shiftedYear = month <= 2 ? year - 1 : year;
    int64_t shiftedMonth = month <= 2 ? month + 9 : month - 3;
    // Rounds down for negative years too: January of year 0 has shifted year -1, which is year 399
    // of era -1.
    int64_t era = (shiftedYear >= 0 ? shiftedYear : shiftedYear - 399) / 400;
    int64_t yearOfEra = shiftedYear - era * 400;
    // The first term is the days before the shifted month: March 0, April 31, May 61.
    int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Day 0 here is 1 March of year 0; the origin cancels out because callers work relative to
    // kEpochDayNumber.
    return era * 146097 + dayOfEra;
}

void CivilFromDayNumber(int64_t dayNumber, int& year, int& month, int& day) {
    int64_t era = (dayNumber >= 0 ? dayNumber : dayNumber - 146096) / 146097;
    int64_t dayOfEra = dayNumber - era * 146097;
    // Takes out the leap days before dividing: the era's last day, 146096, becomes 145999 and
    // gives year 399, not 400.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

const int64_t kEpochDayNumber = DayNumber(1899, 12, 30);

// Before the epoch the stored value keeps the time of day as a positive
// fraction behind a negative day count (-1.25 is 29 December 1899, 06:00),
// so arithmetic goes through a linear reading of it.
double ToLinearDays(double days) {
    if (days >= 0) return days;
    // -1.25 gives whole -1 and result -0.75, six hours after midnight of day -1.
    double whole = std::ceil(days);
    return whole + (whole - days);
}

double FromLinearDays(double linear) {
    if (linear >= 0) return linear;
    double whole = std::floor(linear);
    double fraction = linear - whole;  // time of day, 0 <= fraction < 1
    if (fraction == 0) return linear;
    return whole - fraction;
}

}  // namespace

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
    bool valid = year >= 0 && month >= 1 && month <= 12 && day >= 1 && hour >= 0 && hour <= 23 && minute >= 0 &&
                 minute <= 59 && second >= 0 && second <= 59;
    // Must follow the month check, because DaysInMonth uses the month as a table index.
    if (valid) valid = day <= DaysInMonth(year, month);
    if (!valid) return DateTime{0.0, DATETIME_INVALID};
    double wholeDays = static_cast<double>(DayNumber(year, month, day) - kEpochDayNumber);
    double timeOfDay = (hour * 3600.0 + minute * 60.0 + second) / kSecondsPerDay;
    return DateTime{FromLinearDays(wholeDays + timeOfDay), DATETIME_VALID};
}

DateTime CurrentDateTime() {
    pbxrt::LocalTime now = pbxrt::CurrentLocalTime();
    return MakeDateTime(now.year, now.month, now.day, now.hour, now.minute, now.second);
}

// `taken` must be false before the first call, or unset fields would be compared with the clock.
const ClockReading& ReadClock(ClockReading& reading) {
    const pbxrt::LocalTime now = pbxrt::CurrentLocalTime();
    const pbxrt::LocalTime& last = reading.local;
    if (reading.taken && now.second == last.second && now.minute == last.minute && now.hour == last.hour &&
        now.day == last.day && now.month == last.month && now.year == last.year)
        return reading;
    reading.local = now;
    reading.date = MakeDateTime(now.year, now.month, now.day, now.hour, now.minute, now.second);
    // ReadDateTimeParts leaves its output untouched on failure, so the previous reading's parts
    // would otherwise remain.
    reading.parts = DateTimeParts{};
    reading.partsValid = ReadDateTimeParts(reading.date, reading.parts);
    reading.taken = true;
    return reading;
}

bool ReadDateTimeParts(const DateTime& date, DateTimeParts& parts) {
    if (date.Status != DATETIME_VALID || !std::isfinite(date.Days) || std::fabs(date.Days) > 3.0e6) return false;
    double linear = ToLinearDays(date.Days);
    // Rounds because a time of day is seldom an exact binary fraction; truncation could show a
    // second too few.
    auto totalSeconds = static_cast<int64_t>(std::llround(linear * kSecondsPerDay));
    // Rounds down, so the second of the day is never negative: -64800 gives day -1 and second
    // 21600, 06:00.
    int64_t dayOffset = totalSeconds >= 0 ? totalSeconds / 86400 : -((-totalSeconds + 86399) / 86400);
    int64_t secondOfDay = totalSeconds - dayOffset * 86400;
    CivilFromDayNumber(kEpochDayNumber + dayOffset, parts.year, parts.month, parts.day);
    parts.hour = static_cast<int>(secondOfDay / 3600);
    parts.minute = static_cast<int>(secondOfDay / 60 % 60);
    parts.second = static_cast<int>(secondOfDay % 60);
    return true;
}

int YearFromClock(int month, const DateTimeParts& now) { return month > now.month ? now.year - 1 : now.year; }

DateTimeSpan MakeDateTimeSpan(double days, int hours, int minutes, int seconds) {
    return DateTimeSpan{days + hours / 24.0 + minutes / 1440.0 + seconds / kSecondsPerDay, DATETIME_VALID};
}

int64_t WholeSeconds(const DateTimeSpan& span) {
    double seconds = span.Days * kSecondsPerDay + kHalfSecondInDays;
    // Converting a double outside the range of int64_t is undefined, so such values give 0.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e18) return 0;
    return static_cast<int64_t>(seconds);
}

DateTime SubtractSpan(const DateTime& date, const DateTimeSpan& span) {
    if (date.Status != DATETIME_VALID || span.Status != DATETIME_VALID) return DateTime{0.0, DATETIME_INVALID};
    // 0.25 less half a day is -0.25 linear, stored as -1.75: 29 December 1899, 18:00.
    return DateTime{FromLinearDays(ToLinearDays(date.Days) - span.Days), DATETIME_VALID};
}

DateTimeSpan SubtractDates(const DateTime& later, const DateTime& earlier) {
    if (later.Status != DATETIME_VALID || earlier.Status != DATETIME_VALID) return DateTimeSpan{0.0, DATETIME_INVALID};
    // From -1.25 to 0.25 is one day, though the stored values differ by 1.5.
    return DateTimeSpan{ToLinearDays(later.Days) - ToLinearDays(earlier.Days), DATETIME_VALID};
}

}  // namespace pbxdrv
