// The real path of the running program.
#include "platform/pbxrt.h"
#include "platform/system_services.h"

#if defined(_WIN32)
#include "platform/wide_text.h"

#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pbxrt {

#if defined(_WIN32)

bool SystemExecutablePath(std::string& path) {
    // The wide call: the ANSI one turns every character outside the ANSI
    // code page into another. Its buffer grows until the path fits, up to
    // the longest path the system has.
    std::wstring wide(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
        if (length == 0) return false;
        if (length < wide.size()) {
            wide.resize(length);
            break;
        }
        if (wide.size() >= 32768) return false;
        wide.resize(wide.size() * 2);
    }
    return Utf8FromWide(wide, path);
}

#else

bool SystemExecutablePath(std::string& path) {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
    path.assign(buffer, static_cast<size_t>(length));
    return true;
}

#endif

}  // namespace pbxrt
