/*
 * Keeps undelivered bodies in an append-only file, with the delivered byte count in a second file
 * beside it. A caller opens the queue, appends bodies, and for each delivery takes OldestWaiting,
 * sends it, then calls MarkOldestDelivered with that same body. `sent` points at the start of the
 * oldest waiting line, `size` at the end of the file, and `waiting` counts the line feeds between
 * them. These three fields mirror the disk, which is why the queue file is locked for as long as
 * it is open.
 */
#include "host/alerts/webhook_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pbxhost {

namespace {

// Reads errno, so it has to be called before anything else can change it. Its result is always
// false, which lets callers return it directly.
bool Failure(std::string& error, const std::string& what, const std::string& path) {
    error = what + " " + path + ": " + std::strerror(errno);
    return false;
}

// "/a/b.sent" gives "/a", "/b.sent" gives "/", and a bare "b.sent" gives ".".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rename survives a power cut only once the directory itself is synced. This is best effort: a
// failure is not reported.
void SyncDirectory(const std::string& path) {
    const int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool ReadSent(const std::string& path, int64_t& sent) {
    sent = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file means nothing has been delivered yet, so it reads as 0; other errors
        // refuse the queue.
        return errno == ENOENT;
    }
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got < 0) {
        return false;
    }
    // Stops at the first character that is not a digit: "1250" and its line feed give 1250, an
    // empty file gives 0.
    for (ssize_t index = 0; index < got && text[index] >= '0' && text[index] <= '9'; ++index) {
        sent = sent * 10 + (text[index] - '0');
    }
    return true;
}

// NAME.sent replaced whole: written beside it, synced, renamed over it.
bool WriteSent(WebhookQueue& queue, int64_t sent, std::string& error) {
    const std::string temporary = queue.sentPath + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Failure(error, "cannot write", temporary);
    }
    const std::string text = std::to_string(sent) + "\n";
    // The data is synced before the rename, so the final name does not come to stand for contents
    // that never reached the disk.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temporary.c_str(), queue.sentPath.c_str()) != 0) {
        return Failure(error, "cannot write", queue.sentPath);
    }
    SyncDirectory(queue.sentPath);
    // Changed only after the rename succeeded, so a failure leaves the old offset in memory.
    queue.sent = sent;
    return true;
}

// Counts line feeds from `sent` to the end of the file, so `sent` must lie at the start of a line
// and the last line must be complete.
bool CountWaiting(WebhookQueue& queue, std::string& error) {
    queue.waiting = 0;
    char buffer[65536];
    for (int64_t offset = queue.sent; offset < queue.size;) {
        const ssize_t got = pread(queue.fd, buffer, sizeof buffer, offset);
        if (got <= 0) {
            return Failure(error, "cannot read", queue.path);
        }
        for (ssize_t index = 0; index < got; ++index) {
            queue.waiting += buffer[index] == '\n' ? 1 : 0;
        }
        offset += got;
    }
    return true;
}

}  // namespace

bool OpenWebhookQueue(const std::string& directory, const std::string& name, WebhookQueue& queue, std::string& error) {
    CloseWebhookQueue(queue);
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return Failure(error, "cannot make the alert queue directory", directory);
    }
    queue.path = directory + "/webhook-" + name + ".queue";
    queue.sentPath = directory + "/webhook-" + name + ".sent";
    queue.fd = open(queue.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (queue.fd < 0) {
        return Failure(error, "cannot open the webhook queue", queue.path);
    }
    // The lock belongs to the open file and goes when it is closed, also when the process ends, so
    // no stale lock is left behind. LOCK_NB makes a held lock an immediate answer instead of a
    // wait.
    if (flock(queue.fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        close(queue.fd);
        queue.fd = -1;
        if (held) {
            error = "the webhook queue " + queue.path + " is in use by another pbxhost";
            return false;
        }
        return Failure(error, "cannot lock", queue.path);
    }
    struct stat info {};
    if (fstat(queue.fd, &info) != 0 || !ReadSent(queue.sentPath, queue.sent)) {
        // The message is made before closing, because close may change errno.
        Failure(error, "cannot read", queue.path);
        CloseWebhookQueue(queue);
        return false;
    }
    queue.size = info.st_size;
    // A partial last line (an append cut short) was never reported as kept.
    if (queue.size > 0) {
        // The added line feed keeps the next body from running on from the fragment: a file of 90
        // bytes becomes 91, and the next append starts at byte 91.
        char last = '\n';
        if (pread(queue.fd, &last, 1, queue.size - 1) == 1 && last != '\n') {
            const std::string newline = "\n";
            if (write(queue.fd, newline.data(), 1) == 1) {
                ++queue.size;
            }
        }
    }
    // Emptied after its last delivery, before the note of it was made.
    if (queue.sent > queue.size) {
        queue.sent = 0;
        if (!WriteSent(queue, 0, error)) {
            CloseWebhookQueue(queue);
            return false;
        }
    }
    if (!CountWaiting(queue, error)) {
        CloseWebhookQueue(queue);
        return false;
    }
    return true;
}

void CloseWebhookQueue(WebhookQueue& queue) {
    if (queue.fd >= 0) {
        close(queue.fd);
    }
    queue.fd = -1;
    queue.size = 0;
    queue.sent = 0;
    queue.waiting = 0;
}

bool AppendToWebhookQueue(WebhookQueue& queue, const std::string& body, std::string& error) {
    if (queue.fd < 0) {
        error = "the webhook queue is not open";
        return false;
    }
    // The 1 is for the line feed. Delivered lines count as well, since their space comes back only
    // when the file is emptied. At 16777000 bytes, a body of 215 still fits the limit of 16777216
    // and one of 216 is refused.
    if (queue.size + static_cast<int64_t>(body.size()) + 1 > kWebhookQueueLimit) {
        error = "the webhook queue " + queue.path + " holds " + std::to_string(queue.size) + " bytes, its limit";
        return false;
    }
    const std::string line = body + "\n";
    const ssize_t written = write(queue.fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size()) || fdatasync(queue.fd) != 0) {
        // What part of it went in is cut off again, so the next line starts clean.
        if (written > 0 && ftruncate(queue.fd, queue.size) != 0) {
            // The partial line could not be cut off, so `size` is moved to match what the file now
            // holds.
            queue.size += written;
        }
        return Failure(error, "cannot append to", queue.path);
    }
    queue.size += static_cast<int64_t>(line.size());
    ++queue.waiting;
    return true;
}

bool OldestWaiting(WebhookQueue& queue, std::string& body, std::string& error) {
    body.clear();
    // With nothing waiting, `error` is left untouched, which sets this case apart from a failed
    // read.
    if (queue.fd < 0 || queue.waiting == 0) {
        return false;
    }
    char buffer[4096];
    for (int64_t offset = queue.sent; offset < queue.size;) {
        const ssize_t got = pread(queue.fd, buffer, sizeof buffer, offset);
        if (got <= 0) {
            return Failure(error, "cannot read", queue.path);
        }
        const void* end = std::memchr(buffer, '\n', static_cast<size_t>(got));
        if (end != nullptr) {
            body.append(buffer, static_cast<size_t>(static_cast<const char*>(end) - buffer));
            return true;
        }
        // No line feed in this block, so the line is longer than what was read and goes on in the
        // next one.
        body.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    error = "the webhook queue " + queue.path + " ends inside a line";
    return false;
}

bool MarkOldestDelivered(WebhookQueue& queue, const std::string& body, std::string& error) {
    // Moves past the body and its line feed: from 200, a body of 99 bytes leads to 300.
    const int64_t sent = queue.sent + static_cast<int64_t>(body.size()) + 1;
    if (queue.waiting > 0) {
        --queue.waiting;
    }
    if (sent < queue.size) {
        return WriteSent(queue, sent, error);
    }
    // Everything is delivered: the file starts again from nothing.
    if (ftruncate(queue.fd, 0) != 0 || fsync(queue.fd) != 0) {
        return Failure(error, "cannot empty", queue.path);
    }
    queue.size = 0;
    return WriteSent(queue, 0, error);
}

}  // namespace pbxhost
