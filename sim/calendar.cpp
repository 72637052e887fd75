#include "sim/calendar.h"

namespace pbxsim {

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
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
           moment.day <= DaysInMonth(moment.year, moment.month) && moment.hour >= 0 &&
           moment.hour <= 23 && moment.minute >= 0 && moment.minute <= 59;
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
    while (total >= 24 * 60) {
        total -= 24 * 60;
        AdvanceOneDay(moment);
    }
    moment.hour = total / 60;
    moment.minute = total % 60;
}

}  // namespace pbxsim
