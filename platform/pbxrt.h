// The runtime shared by the driver and its hosts: the few services of the
// operating system the driver needs, behind one narrow seam so that tests
// can replace the clock, the sleeps, the executable's path and the trace
// file's access.
//
// Only C types cross between the runtime and its users: on Windows the
// module and the runtime each link their own C++ library, and a host may
// be built with another, so a std::string made by one and grown or freed
// by the other would meet another layout and another heap. What is a
// std:: type for a user's convenience is an inline function here, compiled
// into that user (ExecutablePath below).
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace pbxrt {

// What CopyExecutablePath and a seam's executablePath answer: the path and
// a terminating zero are in the buffer; the buffer is too small (`*length`
// is the path's length, so a buffer of `*length + 1` bytes takes it); the
// system cannot tell the path.
inline constexpr int kPathCopied = 0;
inline constexpr int kPathTooLong = 1;
inline constexpr int kPathUnknown = 2;

// A reading of the local wall clock, to the second.
struct LocalTime {
    int year;
    int month;   // 1-12
    int day;     // 1-31
    int hour;    // 0-23
    int minute;  // 0-59
    int second;  // 0-59
};

// An open trace file: a file descriptor on Linux, a HANDLE on Windows, or
// whatever a seam's own file operations put there.
struct TraceFileHandle {
    intptr_t descriptor;
};

// The operating system as the runtime sees it. Tests install their own
// table; every member may be null, and a null member falls back to the
// real system service.
struct PlatformSeam {
    void* user = nullptr;
    LocalTime (*currentLocalTime)(void* user) = nullptr;
    void (*sleepMilliseconds)(void* user, int milliseconds) = nullptr;
    // As CopyExecutablePath; CopyPath below answers it for a known path.
    int (*executablePath)(void* user, char* buffer, size_t capacity, size_t* length) = nullptr;
    // As TraceFileOpen, TraceFileAppend and TraceFileClose below.
    int (*traceFileOpen)(void* user, const char* path, TraceFileHandle* file) = nullptr;
    int (*traceFileAppend)(void* user, TraceFileHandle* file, const void* bytes, size_t count,
                           size_t* written) = nullptr;
    int (*traceFileClose)(void* user, TraceFileHandle* file) = nullptr;
    // The system clock, in seconds since 1 January 1970 UTC, which
    // CurrentLocalTime converts in the process's time zone as it converts
    // the real clock; used only when currentLocalTime is null.
    int64_t (*secondsSinceEpoch)(void* user) = nullptr;
};

// Installs `seam` (copied); null restores the real system services.
PBXRT_API void InstallPlatformSeam(const PlatformSeam* seam);

// The local wall clock, in the process's time zone as it is now: a change
// of TZ (with or without tzset) or of the zone the C library has loaded is
// seen at the next reading, also within the same second.
PBXRT_API LocalTime CurrentLocalTime();
PBXRT_API void SleepMilliseconds(int milliseconds);
// The running program's full path, in UTF-8 on Windows (the system's wide
// path, so any script survives whatever the ANSI code page): copied with a
// terminating zero into the `capacity` bytes at `buffer`, its length
// without the zero in `*length`. kPathCopied, kPathTooLong (then `*length`
// tells the room it needs, and the buffer holds nothing of use) or
// kPathUnknown (then `*length` is 0).
PBXRT_API int CopyExecutablePath(char* buffer, size_t capacity, size_t* length);

// `path`, of `pathLength` bytes, answered as CopyExecutablePath answers.
inline int CopyPath(const char* path, size_t pathLength, char* buffer, size_t capacity, size_t* length) {
    *length = pathLength;
    if (pathLength >= capacity) return kPathTooLong;
    std::memcpy(buffer, path, pathLength);
    buffer[pathLength] = '\0';
    return kPathCopied;
}

// The running program's full path in `path`; false, and `path` empty, when
// the system cannot tell it. Compiled into the caller; the characters
// reuse the string's room, so a caller that keeps its string allocates
// only until it is long enough.
inline bool ExecutablePath(std::string& path) {
    if (path.capacity() < 256) path.reserve(256);
    for (;;) {
        path.resize(path.capacity());
        size_t length = 0;
        const int result = CopyExecutablePath(path.data(), path.size(), &length);
        if (result == kPathCopied) {
            path.resize(length);
            return true;
        }
        if (result != kPathTooLong || length < path.size()) {
            path.clear();
            return false;
        }
        path.reserve(length + 1);
    }
}

// The local calendar time of `secondsSinceEpoch` (seconds since 1 January
// 1970 UTC), as the real clock converts its reading: 64-bit on every
// system, so years past 2038 convert as any other. False when the system
// cannot convert it.
PBXRT_API bool LocalTimeAt(int64_t secondsSinceEpoch, LocalTime& local);

// The trace file. `path` is UTF-8 on Windows; a path of 260 characters or
// more is opened in the system's long form there. Each call returns 0 on
// success or the system's error code.
//
// Opens the file for appending: created when missing, never truncated,
// shared with every other reader and writer.
PBXRT_API int TraceFileOpen(const char* path, TraceFileHandle* file);
// Appends the `count` bytes with one write, so that they stay together at
// the file's end whatever other writers of the file do at the same time.
// `*written` is set to the number of bytes that reached the file: all of
// them on success; on failure fewer, 0 when the file is unchanged.
PBXRT_API int TraceFileAppend(TraceFileHandle* file, const void* bytes, size_t count, size_t* written);
PBXRT_API int TraceFileClose(TraceFileHandle* file);

// The directory separator of this platform's paths.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace pbxrt
