// Turns the exchange's byte stream into one record line at a time.
#pragma once

#include <pbxdrv/driver.h>

#include "core/record_mode_state.h"

namespace pbxdrv {

// Reads one line into the state's record line, from ReadByte or, when
// FramedInput is set, from the framed byte source. Reports the line through
// Log and appends it to the trace file. Returns 0 for a full line (ready to
// interpret), 1 for a short or partial line or nothing at all, -1 when the
// link answered READ_ABORT.
int ReadRecordLine(const DriverContext& context, RecordModeState& state);

}  // namespace pbxdrv
