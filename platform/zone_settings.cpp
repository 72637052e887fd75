// Telling a change of the time-zone settings at every reading of the clock,
// for a few loads and comparisons rather than a conversion.
//
// TZ: where its value is and what it says tell a change, also one made in
// place in a buffer given to putenv; a change is handed to the C library
// with tzset, as its localtime would, so a host need not call tzset itself.
// With glibc the variable is not looked up at every reading: setenv,
// unsetenv and putenv put a new pointer in TZ's place in the environment's
// array, or move entries down over a removed one, or add one after its
// end, or give it another array, so an array at the same place with the
// same last entry, its end where it was and the same pointer in TZ's place
// holds the same TZ; anything else and TZ is looked up again. Only a
// series of changes that ends with the array's last entry and length as
// they were, or a program writing into the array itself, could hide a
// change; the next second's conversion then sees it. msvcrt shrinks its
// array in place when a variable is removed, so that array's old end
// cannot be read, and there TZ is looked up with getenv, a scan of the
// environment, as msvcrt's own localtime does.
//
// The loaded zone: a zone loaded anew without a change of TZ (tzset after
// the system's zone changed) shows in its names, its offset or its
// daylight-saving flag. glibc keeps each name once, so its names compare by
// address; msvcrt writes each zone's names over the last in buffers of its
// own, so they compare by text there. Two zones alike in all of these
// differ at most in the dates their daylight saving starts and ends, and a
// reading between those dates then waits for the next second.
//
// On Windows this is msvcrt's view: its environment (_putenv, getenv) and
// its zone (_tzset). A host on another C runtime (the Universal CRT)
// changes its own copy of the environment, which msvcrt does not see, so
// such a host's change of TZ does not reach the driver.
#include "platform/zone_settings.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
#  include <time.h>
#  include <unistd.h>
#endif

namespace pbxrt {
namespace {

#if defined(_WIN32)
void LoadZoneAnew() { _tzset(); }
const char* LoadedZoneName(int which) { return _tzname[which]; }
long LoadedZoneOffset() { return _timezone; }
int LoadedZoneDaylight() { return _daylight; }
#else
void LoadZoneAnew() { tzset(); }
const char* LoadedZoneName(int which) { return tzname[which]; }
long LoadedZoneOffset() { return timezone; }
int LoadedZoneDaylight() { return daylight; }
#endif

#if defined(_WIN32)

bool EnvironmentUnchanged(const ZoneSettings&) { return false; }

const char* LookUpZoneVariable(ZoneSettings&) { return std::getenv("TZ"); }

#else

bool EnvironmentUnchanged(const ZoneSettings& kept) {
    char** environment = environ;
    if (environment != kept.environment) return false;
    if (environment == nullptr) return true;
    // The last entry first: after a removal it is the array's new end.
    if (kept.entries > 0 && environment[kept.entries - 1] != kept.lastEntry) return false;
    if (environment[kept.entries] != nullptr) return false;
    return kept.variable == nullptr || environment[kept.place] == kept.variable - 3;
}

// As getenv finds it: the first entry of that name.
const char* LookUpZoneVariable(ZoneSettings& kept) {
    char** environment = environ;
    kept.environment = environment;
    kept.entries = 0;
    kept.lastEntry = nullptr;
    const char* value = nullptr;
    for (size_t entry = 0; environment != nullptr && environment[entry] != nullptr; ++entry) {
        const char* text = environment[entry];
        if (value == nullptr && text[0] == 'T' && text[1] == 'Z' && text[2] == '=') {
            value = text + 3;
            kept.place = entry;
        }
        kept.entries = entry + 1;
        kept.lastEntry = text;
    }
    return value;
}

#endif

bool SameValue(const ZoneSettings& kept, const char* value) {
    if (value != kept.variable) return false;
    if (value == nullptr) return true;
    return kept.valueKept && std::strcmp(value, kept.value) == 0;
}

void KeepValue(ZoneSettings& kept, const char* value) {
    kept.variable = value;
    kept.value[0] = '\0';
    const size_t length = value != nullptr ? std::strlen(value) : 0;
    kept.valueKept = length < sizeof kept.value;
    if (value != nullptr && kept.valueKept) std::memcpy(kept.value, value, length + 1);
}

bool SameName(const ZoneSettings& kept, int which) {
#if defined(_WIN32)
    return std::strncmp(LoadedZoneName(which), kept.names[which], kZoneNameRoom) == 0;
#else
    return LoadedZoneName(which) == kept.names[which];
#endif
}

}  // namespace

bool TakeZoneVariable(ZoneSettings& kept) {
    if (EnvironmentUnchanged(kept) && SameValue(kept, kept.variable)) return false;
    const char* value = LookUpZoneVariable(kept);
    if (SameValue(kept, value)) return false;
    KeepValue(kept, value);
    LoadZoneAnew();
    return true;
}

bool LoadedZoneChanged(const ZoneSettings& kept) {
    return !SameName(kept, 0) || !SameName(kept, 1) || LoadedZoneOffset() != kept.offset ||
           LoadedZoneDaylight() != kept.daylight;
}

void KeepLoadedZone(ZoneSettings& kept) {
    for (int which = 0; which < 2; ++which) {
#if defined(_WIN32)
        std::strncpy(kept.names[which], LoadedZoneName(which), kZoneNameRoom - 1);
        kept.names[which][kZoneNameRoom - 1] = '\0';
#else
        kept.names[which] = LoadedZoneName(which);
#endif
    }
    kept.offset = LoadedZoneOffset();
    kept.daylight = LoadedZoneDaylight();
}

}  // namespace pbxrt
