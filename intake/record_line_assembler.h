// Turns the exchange's byte stream into one record line at a time.
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>

namespace pbxdrv {

inline constexpr size_t kRecordLineSize = 116;    // the buffer, last four bytes always zero
inline constexpr int kRecordLineCapacity = 112;   // characters a line may hold
inline constexpr int kFullLineLength = 65;        // length (with the appended space) of a call record

// Reads one line into `recordLine` (kRecordLineSize bytes), from ReadByte or,
// when FramedInput is set, from the framed byte source. Reports the line
// through Log and appends it to the trace file. Returns 0 for a full line
// (ready to interpret), 1 for a short or partial line or nothing at all,
// -1 when the link answered READ_ABORT.
int ReadRecordLine(const DriverContext& context, char* recordLine);

}  // namespace pbxdrv
