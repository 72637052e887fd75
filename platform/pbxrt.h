// The runtime shared by the driver and its hosts: the few services of the
// operating system the driver needs, behind one narrow seam so that tests
// can replace the clock, the sleeps and the executable's path.
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pbxrt {

// A reading of the local wall clock, to the second.
struct LocalTime {
    int year;
    int month;   // 1-12
    int day;     // 1-31
    int hour;    // 0-23
    int minute;  // 0-59
    int second;  // 0-59
};

// The operating system as the runtime sees it. Tests install their own
// table; every member may be null, and a null member falls back to the
// real system service.
struct PlatformSeam {
    void* user;
    LocalTime (*currentLocalTime)(void* user);
    void (*sleepMilliseconds)(void* user, int milliseconds);
    // Fills `path` with the running program's full path; false when unknown.
    bool (*executablePath)(void* user, std::string& path);
};

// Installs `seam` (copied); null restores the real system services.
PBXRT_API void InstallPlatformSeam(const PlatformSeam* seam);

PBXRT_API LocalTime CurrentLocalTime();
PBXRT_API void SleepMilliseconds(int milliseconds);
PBXRT_API bool ExecutablePath(std::string& path);

// The directory separator of this platform's paths.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace pbxrt
