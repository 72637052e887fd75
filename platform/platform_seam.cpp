// Every service of the runtime's seam goes to the installed table's member
// when there is one, to the real system service otherwise.
#include "platform/pbxrt.h"
#include "platform/system_services.h"

namespace pbxrt {
namespace {

// Starts with every member null, so the real services answer until a table is installed.
PlatformSeam g_seam{};

}  // namespace

// Replaces the whole table: a null member falls back to the real service, not to the table before.
// The copy takes no lock, so it must not overlap calls on other threads.
void InstallPlatformSeam(const PlatformSeam* seam) { g_seam = seam ? *seam : PlatformSeam{}; }

// A seam's currentLocalTime wins outright; a seam's secondsSinceEpoch replaces only the reading,
// which still passes through the real zone conversion.
LocalTime CurrentLocalTime() {
    if (g_seam.currentLocalTime) return g_seam.currentLocalTime(g_seam.user);
    return SystemLocalTime(g_seam.secondsSinceEpoch ? g_seam.secondsSinceEpoch(g_seam.user)
                                                    : SystemSecondsSinceEpoch());
}

void SleepMilliseconds(int milliseconds) {
    if (g_seam.sleepMilliseconds)
        g_seam.sleepMilliseconds(g_seam.user, milliseconds);
    else
        SystemSleep(milliseconds);
}

int CopyExecutablePath(char* buffer, size_t capacity, size_t* length) {
    return g_seam.executablePath ? g_seam.executablePath(g_seam.user, buffer, capacity, length)
                                 : SystemExecutablePath(buffer, capacity, length);
}

// Open, append and close are chosen separately, so a table that replaces only some of them must
// use descriptors the real ones understand.
int TraceFileOpen(const char* path, TraceFileHandle* file) {
    return g_seam.traceFileOpen ? g_seam.traceFileOpen(g_seam.user, path, file) : SystemTraceFileOpen(path, file);
}

int TraceFileAppend(TraceFileHandle* file, const void* bytes, size_t count, size_t* written) {
    return g_seam.traceFileAppend ? g_seam.traceFileAppend(g_seam.user, file, bytes, count, written)
                                  : SystemTraceFileAppend(file, bytes, count, written);
}

int TraceFileClose(TraceFileHandle* file) {
    return g_seam.traceFileClose ? g_seam.traceFileClose(g_seam.user, file) : SystemTraceFileClose(file);
}

}  // namespace pbxrt
