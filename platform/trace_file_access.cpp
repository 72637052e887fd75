#include "platform/trace_file_access.h"

#include <cerrno>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pbxrt {

#if defined(_WIN32)

int TraceFileOpen(const char* path, TraceFileHandle* file) {
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    file->descriptor = reinterpret_cast<intptr_t>(handle);
    return 0;
}

int TraceFileSeekToEnd(TraceFileHandle* file) {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(reinterpret_cast<HANDLE>(file->descriptor), zero, nullptr, FILE_END)
               ? 0
               : static_cast<int>(GetLastError());
}

int TraceFileWrite(TraceFileHandle* file, const void* bytes, size_t count) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file->descriptor), bytes, static_cast<DWORD>(count), &written, nullptr))
        return static_cast<int>(GetLastError());
    return written == count ? 0 : ERROR_DISK_FULL;
}

int TraceFileClose(TraceFileHandle* file) {
    return CloseHandle(reinterpret_cast<HANDLE>(file->descriptor)) ? 0 : static_cast<int>(GetLastError());
}

#else

int TraceFileOpen(const char* path, TraceFileHandle* file) {
    int descriptor;
    do {
        descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return errno;
    file->descriptor = descriptor;
    return 0;
}

int TraceFileSeekToEnd(TraceFileHandle* file) {
    return lseek(static_cast<int>(file->descriptor), 0, SEEK_END) < 0 ? errno : 0;
}

int TraceFileWrite(TraceFileHandle* file, const void* bytes, size_t count) {
    const auto* next = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        ssize_t written = write(static_cast<int>(file->descriptor), next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        next += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

int TraceFileClose(TraceFileHandle* file) {
    int result = close(static_cast<int>(file->descriptor));
    file->descriptor = -1;
    return result == 0 ? 0 : errno;
}

#endif

}  // namespace pbxrt
