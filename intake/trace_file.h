// The daily trace file beside the host's executable: every reported line,
// stamped with the time it was written.
#pragma once

#include <pbxdrv/driver.h>

#include "core/record_line.h"

namespace pbxdrv {

// Appends "HH:MM:SS: " + the first `length` bytes of `line` + CR LF to
// the file named YYYYMMDD-comm.trace (the current local date) in the
// directory of the host's executable. A failure is reported through Log
// and goes no further.
void WriteTrace(const DriverContext& context, const RecordLine& line, int length);

}  // namespace pbxdrv
