// The real path of the running program, found out once: the driver asks
// for it with every trace line, and a running program's path does not
// change (a program moved while it runs keeps writing beside the place it
// was started from).
#include "platform/pbxrt.h"
#include "platform/system_services.h"

#if defined(_WIN32)
#  include "platform/wide_text.h"

#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace pbxrt {

#if defined(_WIN32)

namespace {

bool FindExecutablePath(std::string& path) {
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

}  // namespace

#else

namespace {

bool FindExecutablePath(std::string& path) {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
    path.assign(buffer, static_cast<size_t>(length));
    return true;
}

}  // namespace

#endif

namespace {

struct FoundPath {
    bool found = false;
    std::string path;
};

FoundPath FindOnce() {
    FoundPath found;
    found.found = FindExecutablePath(found.path);
    return found;
}

}  // namespace

int SystemExecutablePath(char* buffer, size_t capacity, size_t* length) {
    *length = 0;
    try {
        // Found on the first call from any thread.
        static const FoundPath kExecutable = FindOnce();
        if (!kExecutable.found) return kPathUnknown;
        return CopyPath(kExecutable.path.data(), kExecutable.path.size(), buffer, capacity, length);
    } catch (...) {
        // Memory ran out while the path was found; the next call tries
        // again. Nothing is thrown to the caller, which may have another
        // C++ library.
        return kPathUnknown;
    }
}

}  // namespace pbxrt
