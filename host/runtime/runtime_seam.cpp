#include "host/runtime/runtime_seam.h"

#include "platform/pbxrt.h"

namespace pbxhost {

namespace {

// The sleep takes no user data; `user` is the executable path's.
pbxrt::PlatformSeam table{};

}  // namespace

void SetRuntimeSleep(void (*sleep)(void* user, int milliseconds)) {
    table.sleepMilliseconds = sleep;
    pbxrt::InstallPlatformSeam(&table);
}

void SetRuntimeExecutablePath(int (*executablePath)(void* user, char* buffer, size_t capacity, size_t* length),
                              void* user) {
    table.executablePath = executablePath;
    table.user = executablePath != nullptr ? user : nullptr;
    pbxrt::InstallPlatformSeam(&table);
}

}  // namespace pbxhost
