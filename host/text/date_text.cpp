/*
 * Turns day-count dates into calendar fields and fixed-layout text, and does day arithmetic on
 * "YYYY-MM-DD" strings. A DateTime is range-checked and rounded to a whole second before its day
 * number goes through the Gregorian conversion; the result then shares one text writer with the
 * local clock. The string functions work on the fields directly and rely on DaysInMonth for month
 * ends and leap years. Nothing is kept between calls.
 */
#include "host/text/date_text.h"

#include <cstdio>

#include "platform/pbxrt.h"

#include <cmath>

namespace pbxhost {

namespace {

// Days from 30 December 1899 to 1 January 1970.
constexpr int64_t kEpochOffsetDays = 25569;
// 1 January 100 and 31 December 9999 as day counts, the range the format allows.
constexpr double kFirstDay = -657434.0;
constexpr double kLastDay = 2958465.0;

// The proleptic Gregorian calendar date of a count of days since 1 January 1970.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
    // Counts from 1 March of year 0, so that a leap day falls at the end of its counting year. Day
    // 0 gives 719468: era 4, day 135080 of it, year 369, day 306, month index 10, hence 1 January
    // 1970.
    const int64_t shifted = days + 719468;
    // Division truncates toward zero, so a negative count is moved down first: -1 belongs to era
    // -1, not 0.
    const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    // The corrections take out the leap days before dividing. The last one matters only on day
    // 146096, the end of an era, which would otherwise come out as year 400 instead of 399.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, each five months hold 153 days, which gives the month without a table.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February close the counting year, so they belong to the next calendar year.
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// `value` as printf's %0*d writes it, `width` characters at least, at `out`;
// returns the end. Dates are written for every message, and printf's
// machinery was the largest share of a host's own work per line.
char* PutPadded(char* out, int value, int width) {
    char digits[12];
    int count = 0;
    // Negating as unsigned also holds for the smallest int, whose magnitude an int cannot
    // represent.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    // The sign takes up one place of the width: -5 at width 4 becomes "-005".
    if (value < 0) {
        *out++ = '-';
        --width;
    }
    for (int padding = width - count; padding > 0; --padding) {
        *out++ = '0';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

// "YYYY-MM-DD HH:MM:SS" into `text`, which keeps its buffer.
void AssignDateText(std::string& text, int year, int month, int day, int hour, int minute, int second) {
    // Six ints of at most 11 characters and five separators come to 71, so any field values fit.
    char buffer[80];
    char* end = PutPadded(buffer, year, 4);
    *end++ = '-';
    end = PutPadded(end, month, 2);
    *end++ = '-';
    end = PutPadded(end, day, 2);
    *end++ = ' ';
    end = PutPadded(end, hour, 2);
    *end++ = ':';
    end = PutPadded(end, minute, 2);
    *end++ = ':';
    end = PutPadded(end, second, 2);
    text.assign(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace

bool DateTimeToParts(const DateTime& value, CalendarParts& parts) {
    // kLastDay is the midnight that begins 31 December 9999; the added day lets that day's times
    // through.
    if (value.Status != DATETIME_VALID || !std::isfinite(value.Days) || value.Days < kFirstDay ||
        value.Days >= kLastDay + 1.0) {
        return false;
    }
    // Before the origin the whole part counts days back while the fraction
    // still runs forward through the day: -1.25 is 29 December 1899, 06:00.
    double whole = std::trunc(value.Days);
    int64_t seconds = std::llround(std::fabs(value.Days - whole) * 86400.0);
    // A time within half a second of midnight rounds to 86400 and becomes 00:00:00 of the next
    // day. Adding one is right before the origin too, since whole days still ascend there.
    if (seconds >= 86400) {
        seconds -= 86400;
        whole += 1.0;
    }
    CivilFromDays(static_cast<int64_t>(whole) - kEpochOffsetDays, parts.year, parts.month, parts.day);
    parts.hour = static_cast<int>(seconds / 3600);
    parts.minute = static_cast<int>(seconds / 60 % 60);
    parts.second = static_cast<int>(seconds % 60);
    // That carry can turn the last half second of 9999 into year 10000; `parts` is already filled
    // when this returns false.
    return parts.year <= 9999;
}

bool FormatDateTime(const DateTime& value, std::string& text) {
    CalendarParts parts{};
    if (!DateTimeToParts(value, parts)) {
        return false;
    }
    AssignDateText(text, parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second);
    return true;
}

int64_t SpanSeconds(const DateTimeSpan& span) {
    if (!std::isfinite(span.Days)) {
        return 0;
    }
    return std::llround(span.Days * 86400.0);
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool IsCalendarDateText(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    // With only digits left, std::stoi below can neither throw nor accept a sign or a space.
    for (const size_t index : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[index] < '0' || text[index] > '9') {
            return false;
        }
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    // Month 13 has 0 days, so no day passes; "2023-02-29" fails because 29 exceeds 28.
    return year >= 1 && day >= 1 && day <= DaysInMonth(year, month);
}

std::string LocalTimeText() {
    std::string text;
    FormatLocalTime(text);
    return text;
}

void FormatLocalTime(std::string& text) {
    const pbxrt::LocalTime now = pbxrt::CurrentLocalTime();
    AssignDateText(text, now.year, now.month, now.day, now.hour, now.minute, now.second);
}

namespace {

std::string DayText(int year, int month, int day) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

}  // namespace

std::string DayBefore(const std::string& day) {
    int year = std::stoi(day.substr(0, 4)), month = std::stoi(day.substr(5, 2)), date = std::stoi(day.substr(8, 2));
    if (--date == 0) {
        if (--month == 0) {
            month = 12;
            --year;
        }
        // Month and year must be settled first: "2024-03-01" steps back to February 2024 and gets
        // 29.
        date = DaysInMonth(year, month);
    }
    return DayText(year, month, date);
}

std::string DayAfter(const std::string& day) {
    int year = std::stoi(day.substr(0, 4)), month = std::stoi(day.substr(5, 2)), date = std::stoi(day.substr(8, 2));
    if (++date > DaysInMonth(year, month)) {
        date = 1;
        if (++month == 13) {
            month = 1;
            ++year;
        }
    }
    return DayText(year, month, date);
}

}  // namespace pbxhost
