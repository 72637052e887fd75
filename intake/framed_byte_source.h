// Record text wrapped in frames: STX, 16-bit little-endian length, data, ETX.
#pragma once

#include <pbxdrv/driver.h>

#include "core/record_mode_state.h"

#include <cstddef>
#include <cstdint>

namespace pbxdrv {

inline constexpr size_t kFrameDataCapacity = 8192;

// Delivers the next byte of frame data: from the rest of the last accepted
// frame, kept in the state's frame queue, if any; otherwise from the next
// frame on the link whose closing byte is ETX, whose rest goes to the
// queue. Empty frames deliver nothing and hunting goes on. Returns READ_OK
// with the byte placed; while hunting or reading the length, a failure of
// ReadByte as READ_ABORT or READ_TIMEOUT; inside the data or at the closing
// byte, ReadByte's own code. On failure `byte` holds 0.
int ReadFramedByte(const DriverContext& context, RecordModeState& state, uint8_t* byte);

}  // namespace pbxdrv
