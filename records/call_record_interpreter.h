// What the host sees of one call record: a message for every record, and
// the call record itself for every outgoing external call.
#pragma once

#include <pbxdrv/driver.h>

#include "core/record_mode_state.h"

namespace pbxdrv {

// Interprets the state's record line, a full one, against the state's
// internal line list. Cuts the line in place.
void ParseCallRecord(const DriverContext& context, RecordModeState& state);

}  // namespace pbxdrv
