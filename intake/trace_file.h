// The daily trace file beside the host's executable: every reported line,
// stamped with the time it was written.
#pragma once

#include <pbxdrv/driver.h>

namespace pbxdrv {

// Appends "HH:MM:SS: " + the `count` bytes of `line` + CR LF to the file
// named YYYYMMDD-comm.trace (the current local date) in the directory of
// the host's executable. A failure is reported through Log and goes no
// further.
void WriteTrace(const DriverContext& context, const char* line, int count);

}  // namespace pbxdrv
