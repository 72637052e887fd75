// The call the driver hands over through StoreCallRecord, as the store
// keeps it: shared by the live host and the import of trace files, so that
// both store a call the same way.
#pragma once

#include <pbxdrv/driver.h>

#include "host/billing/tariff.h"
#include "host/store/calls.h"

namespace pbxhost {

// The call StoreCallRecord hands over, as the store keeps it (its trace
// line left alone), priced by `tariff`, received now. Its numbers are the
// record's text, nothing escaped, so that a filter finds them as recorded.
void ReadCallRecord(const DateTime* startDate, const DateTimeSpan* duration, const char* callingNumber, int pulses,
                    const char* calledNumber, const Tariff& tariff, CallRow& call);

}  // namespace pbxhost
