// File access for the driver's trace file: open shared for reading and
// writing (created when missing, never truncated), seek to the end, write,
// close. Every operation returns 0 on success or the system's error code.
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>

namespace pbxrt {

struct TraceFileHandle {
    intptr_t descriptor;
};

PBXRT_API int TraceFileOpen(const char* path, TraceFileHandle* file);
PBXRT_API int TraceFileSeekToEnd(TraceFileHandle* file);
// Writes all `count` bytes or fails; a short write is a failure.
PBXRT_API int TraceFileWrite(TraceFileHandle* file, const void* bytes, size_t count);
PBXRT_API int TraceFileClose(TraceFileHandle* file);

}  // namespace pbxrt
