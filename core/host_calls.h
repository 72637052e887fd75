// The driver's only ways out: the host's callbacks. Each wrapper passes the
// host's Owner first and copes with a callback the host left null, so a
// half-filled context degrades to "nothing happens" instead of a crash.
#pragma once

#include <pbxdrv/driver.h>

#include "common/message_format.h"

#include <cstdint>
#include <type_traits>

namespace pbxdrv {

// Settings the host may change while Run runs are read atomically.
inline int32_t ReadSetting(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

// ReadByte: READ_ABORT when the host gave no reader. Called for every
// byte, so it is defined here, where the byte loops can inline it.
inline int CallReadByte(const DriverContext& context, uint8_t* byte) {
    *byte = 0;
    if (!context.ReadByte) return READ_ABORT;
    char received = 0;
    int result = context.ReadByte(context.Owner, &received);
    *byte = static_cast<uint8_t>(received);
    return result;
}
void CallWriteBytes(const DriverContext& context, const char* bytes, int count);
int CallIsStopRequested(const DriverContext& context);

// Command mode's job callbacks. FetchJob gives the host's answer: 0 a job
// was placed in the record, negative no job is waiting, positive a failure
// (command mode ends); 1 when the host gave no FetchJob. The others do
// nothing when null.
int CallFetchJob(const DriverContext& context, CommandJob& job);
void CallRetryJob(const DriverContext& context, CommandJob& job);
void CallFinishJob(const DriverContext& context, CommandJob& job);
void CallSetJobResult(const DriverContext& context, const char* code, CommandJob& job);
void CallSetAwaiting(const DriverContext& context, int flag);
// GetLoginText1 (which 1) or GetLoginText2 (which 2); the buffer is left as
// it was when the host gave no such callback.
void CallGetLoginText(const DriverContext& context, int which, char* buffer, int maximum);

void Log(const DriverContext& context, const DateTime& stamp, const char* text);
// Logs with the current local time.
void LogNow(const DriverContext& context, const char* text);
// Logs `format` filled printf-style with `arguments`; a text too long for
// the message buffer is cut. The message's conversions are checked against
// the arguments' types at each call, while compiling.
template <typename... Arguments>
void LogFormat(const DriverContext& context, const DateTime& stamp,
               MessageFormat<std::type_identity_t<Arguments>...> format, Arguments... arguments) {
    char text[kMessageCapacity];
    FormatMessage(text, format, arguments...);
    Log(context, stamp, text);
}

}  // namespace pbxdrv
