// The real local clock and sleep.
#include "platform/pbxrt.h"
#include "platform/system_services.h"
#include "platform/zone_settings.h"

#include <cerrno>
#include <ctime>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <time.h>
#endif

// A 32-bit time_t ends on 19 January 2038; mingw's i686 default is 32 bits
// unless the build asks for 64.
static_assert(sizeof(std::time_t) == 8, "the clock needs a 64-bit time_t");

namespace pbxrt {

bool LocalTimeAt(int64_t secondsSinceEpoch, LocalTime& local) {
    const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
#if defined(_WIN32)
    if (localtime_s(&parts, &when) != 0) return false;
#else
    if (localtime_r(&when, &parts) == nullptr) return false;
#endif
    // A leap second reads as the second before it.
    local = LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                      parts.tm_hour,        parts.tm_min,     parts.tm_sec > 59 ? 59 : parts.tm_sec};
    return true;
}

int64_t SystemSecondsSinceEpoch() { return static_cast<int64_t>(std::time(nullptr)); }

LocalTime SystemLocalTime(int64_t secondsSinceEpoch) {
    // Read several times for every record line: reading the clock is cheap,
    // converting to local time is not, so the conversion is redone only when
    // the second or the time-zone settings change. Each thread keeps its
    // own last reading.
    thread_local int64_t convertedSecond = INT64_MIN;
    thread_local LocalTime converted{};
    thread_local ZoneSettings zone{};
    const bool variableChanged = TakeZoneVariable(zone);
    if (variableChanged || secondsSinceEpoch != convertedSecond || LoadedZoneChanged(zone)) {
        LocalTime local{};
        LocalTimeAt(secondsSinceEpoch, local);
        converted = local;
        convertedSecond = secondsSinceEpoch;
        // Taken after the conversion, which in glibc sets the names and the
        // offset to those in force at the time converted.
        KeepLoadedZone(zone);
    }
    return converted;
}

void SystemSleep(int milliseconds) {
    if (milliseconds <= 0) return;
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
#endif
}

}  // namespace pbxrt
