// The real trace file: opened for appending, so that every write lands at
// the end of the file as one piece, also while other processes write it.
#include "platform/pbxrt.h"
#include "platform/system_services.h"

#include <cerrno>

#if defined(_WIN32)
#  include "platform/wide_text.h"

#  include <windows.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace pbxrt {

#if defined(_WIN32)

// Appending access (FILE_APPEND_DATA without FILE_WRITE_DATA) puts every
// write at the end of the file. Read access is there for the lock below.
// The wide path's memory running out is an error code like any other, not
// an exception thrown into a caller with another C++ library.
int SystemTraceFileOpen(const char* path, TraceFileHandle* file) {
    try {
        std::wstring wide;
        if (!WideFromUtf8(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
        HANDLE handle = CreateFileW(LongPathForm(wide).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
        file->descriptor = reinterpret_cast<intptr_t>(handle);
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// A local NTFS volume appends each write whole, but not every system that
// runs Windows programs does: wine, for one, writes at the end it read
// just before, so two writers at once overwrite each other. An exclusive
// lock on one byte far past any real end of file makes the runtime's
// writers of one file, in any process, take turns; it covers no byte of
// the file, so readers and other writers are not held up.
int SystemTraceFileAppend(TraceFileHandle* file, const void* bytes, size_t count, size_t* written) {
    *written = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(file->descriptor);
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7FFFFFFF;
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn)) return static_cast<int>(GetLastError());
    DWORD done = 0;
    const BOOL ok = WriteFile(handle, bytes, static_cast<DWORD>(count), &done, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    UnlockFileEx(handle, 0, 1, 0, &turn);
    *written = done;
    if (!ok) return static_cast<int>(error);
    return done == count ? 0 : ERROR_DISK_FULL;
}

int SystemTraceFileClose(TraceFileHandle* file) {
    const BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(file->descriptor));
    file->descriptor = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    return ok ? 0 : static_cast<int>(GetLastError());
}

#else

int SystemTraceFileOpen(const char* path, TraceFileHandle* file) {
    int descriptor;
    do {
        descriptor = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return errno;
    file->descriptor = descriptor;
    return 0;
}

int SystemTraceFileAppend(TraceFileHandle* file, const void* bytes, size_t count, size_t* written) {
    *written = 0;
    ssize_t done;
    do {
        done = write(static_cast<int>(file->descriptor), bytes, count);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return errno;
    *written = static_cast<size_t>(done);
    // A second write for the rest would no longer be one piece: a short
    // write (a full disk, a size limit) is a failure.
    return *written == count ? 0 : EIO;
}

int SystemTraceFileClose(TraceFileHandle* file) {
    int result = close(static_cast<int>(file->descriptor));
    file->descriptor = -1;
    return result == 0 ? 0 : errno;
}

#endif

}  // namespace pbxrt
