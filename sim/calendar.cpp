/*
 * Moves calendar moments by turning the time of day into minutes, applying the shift and carrying
 * whole days through month and year. PlaceClockInRecentPast uses this to set a run's start back
 * from the present moment it is given. The moves expect a valid moment and do not check it
 * themselves; IsValidMoment does that.
 */
#include "sim/calendar.h"

#include <ctime>
#include <tuple>

namespace pbxsim {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1-12 has 0 days, so no day fits it and the table is not indexed out of
    // range.
    if (month < 1 || month > 12) {
        return 0;
    }
    if (month == 2 && IsLeapYear(year)) {
        return 29;
    }
    return kDays[month - 1];
}

bool IsValidMoment(const CalendarMoment& moment) {
    return moment.year >= 1 && moment.month >= 1 && moment.month <= 12 && moment.day >= 1 &&
           moment.day <= DaysInMonth(moment.year, moment.month) && moment.hour >= 0 && moment.hour <= 23 &&
           moment.minute >= 0 && moment.minute <= 59;
}

static void AdvanceOneDay(CalendarMoment& moment) {
    moment.day += 1;
    if (moment.day <= DaysInMonth(moment.year, moment.month)) {
        return;
    }
    moment.day = 1;
    moment.month += 1;
    if (moment.month > 12) {
        moment.month = 1;
        moment.year += 1;
    }
}

void AdvanceMinutes(CalendarMoment& moment, int minutes) {
    if (minutes <= 0) {
        return;
    }
    int total = moment.hour * 60 + moment.minute + minutes;
    // 23:50 plus 20 minutes is 1430 + 20 = 1450: one day is carried and 10 minutes remain, 00:10.
    while (total >= 24 * 60) {
        total -= 24 * 60;
        AdvanceOneDay(moment);
    }
    moment.hour = total / 60;
    moment.minute = total % 60;
}

static void RetreatOneDay(CalendarMoment& moment) {
    moment.day -= 1;
    if (moment.day >= 1) {
        return;
    }
    moment.month -= 1;
    if (moment.month < 1) {
        moment.month = 12;
        moment.year -= 1;
    }
    // Looked up after month and year have moved: going back from 1 March needs the length of
    // February in that year.
    moment.day = DaysInMonth(moment.year, moment.month);
}

void RetreatMinutes(CalendarMoment& moment, int64_t minutes) {
    if (minutes <= 0) {
        return;
    }
    constexpr int64_t kDayMinutes = int64_t{24} * 60;
    int64_t total = int64_t{moment.hour} * 60 + moment.minute - minutes;
    while (total < 0) {
        total += kDayMinutes;
        RetreatOneDay(moment);
    }
    moment.hour = static_cast<int>(total / 60);
    moment.minute = static_cast<int>(total % 60);
}

bool IsBefore(const CalendarMoment& first, const CalendarMoment& second) {
    return std::tie(first.year, first.month, first.day, first.hour, first.minute) <
           std::tie(second.year, second.month, second.day, second.hour, second.minute);
}

void PlaceClockInRecentPast(SimulatorOptions& options, const CalendarMoment& now) {
    if (options.startGiven) {
        return;
    }
    constexpr int64_t kWeekMinutes = int64_t{7} * 24 * 60;
    // A count of 10 gives 41 minutes. With no count, or from 2520 on, the start lies one week
    // back.
    const int64_t span = options.count > 0 ? 4 * options.count + 1 : kWeekMinutes;
    options.start = now;
    RetreatMinutes(options.start, span < kWeekMinutes ? span : kWeekMinutes);
    // Set only along with a derived start; a given start leaves latestEnd as it was.
    options.latestEnd = now;
}

CalendarMoment LocalClockNow() {
    const std::time_t seconds = std::time(nullptr);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    CalendarMoment now;
    now.year = parts.tm_year + 1900;
    now.month = parts.tm_mon + 1;
    now.day = parts.tm_mday;
    now.hour = parts.tm_hour;
    now.minute = parts.tm_min;
    return now;
}

}  // namespace pbxsim
