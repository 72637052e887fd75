// The driver's only ways out: the host's callbacks. Each wrapper passes the
// host's Owner first and copes with a callback the host left null, so a
// half-filled context degrades to "nothing happens" instead of a crash.
#pragma once

#include <pbxdrv/driver.h>

#include <cstdint>

namespace pbxdrv {

// Settings the host may change while Run runs are read atomically.
inline int32_t ReadSetting(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

// ReadByte: READ_ABORT when the host gave no reader.
int CallReadByte(const DriverContext& context, uint8_t* byte);
void CallWriteBytes(const DriverContext& context, const char* bytes, int count);
int CallIsStopRequested(const DriverContext& context);

void Log(const DriverContext& context, const DateTime& stamp, const char* text);
// Logs with the current local time.
void LogNow(const DriverContext& context, const char* text);
// printf-style; a text too long for the message buffer is cut.
void LogFormat(const DriverContext& context, const DateTime& stamp, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace pbxdrv
