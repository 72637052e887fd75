// The daily trace file beside the host's executable: every reported line,
// stamped with the time it was written.
#pragma once

#include <pbxdrv/driver.h>

#include "common/date_time.h"
#include "core/module_state.h"
#include "core/record_line.h"

#include <string>

namespace pbxdrv {

// Appends "HH:MM:SS: " + the first `length` bytes of `line` + CR LF to
// the file named YYYYMMDD-comm.trace (the current local date) in the
// directory of the host's executable, in one write. A failure is reported
// through Log and goes no further. When a failed write left part of a line
// in that file (`traceFile` remembers it), the line starts with a CR LF of
// its own, so the part stays as it came and the new line is not glued to it.
//
// The file's path is built in `pathBuffer`, which the caller keeps from
// line to line: once it has grown to the path's length, a line allocates
// nothing.
//
// The time is read through `clock`, the caller's last reading of the clock.
void WriteTrace(const DriverContext& context, ClockReading& clock, TraceFileState& traceFile, std::string& pathBuffer,
                const RecordLine& line, int length);

}  // namespace pbxdrv
