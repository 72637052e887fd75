// The real system services behind the runtime's seam (platform/pbxrt.h),
// one file per service; the seam calls them when a table leaves a member
// null. Not exported.
#pragma once

#include "platform/pbxrt.h"

namespace pbxrt {

int64_t SystemSecondsSinceEpoch();
// The local time of `secondsSinceEpoch` in the process's time zone as it is now.
LocalTime SystemLocalTime(int64_t secondsSinceEpoch);
void SystemSleep(int milliseconds);
int SystemExecutablePath(char* buffer, size_t capacity, size_t* length);
int SystemTraceFileOpen(const char* path, TraceFileHandle* file);
int SystemTraceFileAppend(TraceFileHandle* file, const void* bytes, size_t count, size_t* written);
int SystemTraceFileClose(TraceFileHandle* file);

}  // namespace pbxrt
