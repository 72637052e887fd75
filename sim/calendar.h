// The simulated exchange clock: whole minutes, Gregorian calendar.
#pragma once

#include <cstdint>

#include "sim/simulator.h"

namespace pbxsim {

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidMoment(const CalendarMoment& moment);

// Moves the moment forward by minutes (0 or more), across days, months
// and years.
void AdvanceMinutes(CalendarMoment& moment, int minutes);
// Moves the moment back by minutes (0 or more).
void RetreatMinutes(CalendarMoment& moment, int64_t minutes);
// Whether `first` lies before `second`.
bool IsBefore(const CalendarMoment& first, const CalendarMoment& second);

}  // namespace pbxsim
