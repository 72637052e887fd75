// Compiled, never linked, by the message_format_* tests: without a MISUSE_
// macro every call matches its message and the file builds; with one, that
// one call gives a message arguments its conversions do not take, and the
// build must stop with the check's error.
#include "common/messages.h"
#include "core/host_calls.h"

#include <cstdint>

namespace pbxdrv {

void LogEveryKindOfArgument(const DriverContext& context, const DateTime& stamp) {
    const char* number = "201";
    const int32_t attempts = 3;
    const char command = '6';
    LogFormat(context, stamp, messages::kOutgoingCall, number, number, number, 12, 10, 3, 2025, 11, 27);
    LogFormat(context, stamp, messages::kJobGivenUp, attempts);
    LogFormat(context, stamp, messages::kAllowSent, number);
    char text[kMessageCapacity];
    FormatMessage(text, messages::kUnknownCommand, command, number);

#if defined(MISUSE_TEXT_FOR_NUMBER)
    LogFormat(context, stamp, messages::kJobGivenUp, number);
#elif defined(MISUSE_NUMBER_FOR_TEXT)
    LogFormat(context, stamp, messages::kAllowSent, 201);
#elif defined(MISUSE_ARGUMENT_MISSING)
    LogFormat(context, stamp, messages::kWrongDateCall, number, number);
#elif defined(MISUSE_ARGUMENT_EXTRA)
    LogFormat(context, stamp, messages::kJobGivenUp, attempts, attempts);
#elif defined(MISUSE_WIDER_NUMBER)
    LogFormat(context, stamp, messages::kJobGivenUp, int64_t{attempts});
#elif defined(MISUSE_ARGUMENTS_SWAPPED)
    FormatMessage(text, messages::kUnknownCommand, number, command);
#endif
}

}  // namespace pbxdrv
