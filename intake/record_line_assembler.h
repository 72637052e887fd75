// Turns the exchange's byte stream into one record line at a time.
#pragma once

#include <pbxdrv/driver.h>

#include "core/record_mode_state.h"

namespace pbxdrv {

// What reading one line came to.
enum class RecordLineResult {
    Full = 0,         // a full line, ready to interpret
    NotFull = 1,      // a short or partial line, or nothing at all; reading goes on
    LinkAborted = -1  // the link answered READ_ABORT; record mode ends
};

// Reads one line into the state's record line, from ReadByte or, when
// FramedInput is set, from the framed byte source. Reports the line through
// Log and appends it to the trace file. Returns Full, NotFull or
// LinkAborted.
RecordLineResult ReadRecordLine(const DriverContext& context, RecordModeState& state);

}  // namespace pbxdrv
