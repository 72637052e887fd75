#include "platform/pbxrt.h"

#include <cerrno>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pbxrt {
namespace {

PlatformSeam g_seam{};

LocalTime SystemLocalTime() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
#if defined(_WIN32)
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec > 59 ? 59 : parts.tm_sec};
}

void SystemSleep(int milliseconds) {
    if (milliseconds <= 0) return;
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
#endif
}

bool SystemExecutablePath(std::string& path) {
#if defined(_WIN32)
    char buffer[32768];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return false;
    path.assign(buffer, length);
    return true;
#else
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
    path.assign(buffer, static_cast<size_t>(length));
    return true;
#endif
}

}  // namespace

void InstallPlatformSeam(const PlatformSeam* seam) { g_seam = seam ? *seam : PlatformSeam{}; }

LocalTime CurrentLocalTime() {
    return g_seam.currentLocalTime ? g_seam.currentLocalTime(g_seam.user) : SystemLocalTime();
}

void SleepMilliseconds(int milliseconds) {
    if (g_seam.sleepMilliseconds)
        g_seam.sleepMilliseconds(g_seam.user, milliseconds);
    else
        SystemSleep(milliseconds);
}

bool ExecutablePath(std::string& path) {
    return g_seam.executablePath ? g_seam.executablePath(g_seam.user, path) : SystemExecutablePath(path);
}

}  // namespace pbxrt
