// The process's time-zone settings, as a conversion to local time depends
// on them: the TZ variable, and the zone the C library has loaded from it
// (or, without TZ, from the system), which tzset loads anew and which the
// C library shows in tzname, timezone and daylight. The clock keeps them
// with the conversion it keeps for a second, and converts again when they
// change within it. Not exported.
#pragma once

#include <cstddef>

namespace pbxrt {

// A value of TZ longer than this is taken as changed at every reading.
inline constexpr size_t kZoneVariableRoom = 128;
// msvcrt's own buffers for the zone's names.
inline constexpr size_t kZoneNameRoom = 64;

struct ZoneSettings {
    // TZ: where its value is (null when unset) and what it says.
    const char* variable = nullptr;
    char value[kZoneVariableRoom] = {};
    bool valueKept = true;  // false: the value did not fit in `value`
#if !defined(_WIN32)
    // Where TZ was found in the environment: the array environ pointed
    // to, its number of entries, its last entry and TZ's place in it.
    char** environment = nullptr;
    size_t entries = 0;
    const char* lastEntry = nullptr;
    size_t place = 0;
#endif
    // The loaded zone: its two names, its offset in seconds west of UTC
    // outside daylight saving, and whether it has daylight saving.
#if defined(_WIN32)
    char names[2][kZoneNameRoom] = {};
#else
    const char* names[2] = {};
#endif
    long offset = 0;
    int daylight = 0;
};

// Whether TZ changed since `kept` took it; then hands the new value to the
// C library (tzset), as its localtime would, and keeps it.
bool TakeZoneVariable(ZoneSettings& kept);

// Whether the loaded zone differs from the one `kept` took; and taking it,
// after a conversion.
bool LoadedZoneChanged(const ZoneSettings& kept);
void KeepLoadedZone(ZoneSettings& kept);

}  // namespace pbxrt
