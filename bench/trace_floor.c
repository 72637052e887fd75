/*
 * Walks the end offsets, giving each line its own open, write and close; a failure leaves earlier
 * lines written.
 */
#include "trace_floor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int WriteTraceFloor(const char* path, const char* bytes, const size_t* ends, size_t count) {
    size_t begin = 0;
    for (size_t line = 0; line < count; ++line) {
        int file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0) return errno;
        size_t length = ends[line] - begin;
        ssize_t written = write(file, bytes + begin, length);
        if (written < 0 || (size_t)written != length) {
            /* A short write sets no errno, so it becomes EIO; errno is saved before close can
               overwrite it. */
            int failure = written < 0 ? errno : EIO;
            close(file);
            return failure;
        }
        if (close(file) != 0) return errno;
        begin = ends[line];
    }
    return 0;
}
