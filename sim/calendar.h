// The simulated exchange clock: whole minutes, Gregorian calendar.
#pragma once

#include "sim/simulator.h"

namespace pbxsim {

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidMoment(const CalendarMoment& moment);

// Moves the moment forward by minutes (0 or more), across days, months
// and years.
void AdvanceMinutes(CalendarMoment& moment, int minutes);

}  // namespace pbxsim
