#include "host/log/log_writer.h"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace pbxhost {

namespace {

// Lines gathered into one writev.
constexpr size_t kVectors = 64;
// The smallest buffer that still holds a note and a line.
constexpr size_t kMinimumBytes = 256;
// How long the thread waits for more lines after writing, before it waits
// to be woken.
constexpr std::chrono::milliseconds kBurstGap(1);
// Waits that have no end.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(24 * 365 * 10);

// Writes every byte of `vectors`; gives up only when the descriptor fails
// (a closed pipe, a full disk): those lines are lost to that output.
void WriteVectors(int fd, iovec* vectors, size_t count) {
    while (count > 0) {
        const ssize_t written = writev(fd, vectors, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor another program made non-blocking: wait until it takes more.
                pollfd wait{fd, POLLOUT, 0};
                poll(&wait, 1, -1);
                continue;
            }
            return;
        }
        auto left = static_cast<size_t>(written);
        while (count > 0 && left >= vectors->iov_len) {
            left -= vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors->iov_base = static_cast<char*>(vectors->iov_base) + left;
            vectors->iov_len -= left;
        }
    }
}

template <typename Done>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
               std::chrono::milliseconds patience, Done done) {
    if (patience >= kForever) {
        condition.wait(lock, done);
        return true;
    }
    return condition.wait_for(lock, patience, done);
}

}  // namespace

LogWriter::LogWriter(size_t capacityBytes, size_t capacityLines)
    : capacityBytes_(std::max(capacityBytes, kMinimumBytes)),
      capacityLines_(std::max<size_t>(capacityLines, 2)),
      bytes_(new char[capacityBytes_]),
      entries_(new Entry[capacityLines_]) {}

LogWriter::~LogWriter() { Stop(kForever); }

void LogWriter::SetDestination(const LogDestination& destination) {
    const std::lock_guard<std::mutex> hold(lock_);
    destination_ = destination;
}

LogDestination LogWriter::Destination() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return destination_;
}

bool LogWriter::IsTerminal(LogOutput output) const {
    const LogDestination destination = Destination();
    const int fd = output == LogOutput::Messages ? destination.messagesFd : destination.notesFd;
    return !destination.priorityPrefix && isatty(fd) == 1;
}

bool LogWriter::Start() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (running_ || abandoned_) {
        return running_;
    }
    stopping_ = false;
    // The thread takes no signal: SIGINT and SIGTERM are the main thread's
    // business, and a write of the log is never cut short by one.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        thread_ = std::thread(&LogWriter::Drain, this);
        running_ = true;
    } catch (const std::system_error&) {
        running_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return running_;
}

bool LogWriter::Flush(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(lock_);
    const uint64_t given = lineTail_;
    return WaitUntil(lock, lineWritten_, patience, [&] { return lineHead_ >= given; });
}

bool LogWriter::Stop(std::chrono::milliseconds patience) {
    const bool written = Flush(patience);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!running_) {
            return written;
        }
        stopping_ = true;
    }
    lineCame_.notify_all();
    if (written) {
        thread_.join();
    } else {
        thread_.detach();
    }
    const std::lock_guard<std::mutex> hold(lock_);
    running_ = false;
    abandoned_ = !written;
    return written;
}

void LogWriter::Line(LogOutput output, LogPriority priority, std::initializer_list<std::string_view> pieces) {
    const char prefix[] = {'<', static_cast<char>('0' + (static_cast<int>(priority) & 7)), '>'};
    std::unique_lock<std::mutex> lock(lock_);
    const std::string_view shownPrefix(prefix, destination_.priorityPrefix ? sizeof prefix : 0);
    const bool noted = !abandoned_ && (droppedSinceNote_ == 0 || AppendDropNote());
    if (!noted || !Append(output, shownPrefix, pieces, true)) {
        ++dropped_;
        ++droppedSinceNote_;
        return;
    }
    WakeWriter(lock);
}

void LogWriter::Raw(LogOutput output, std::string_view text) {
    std::unique_lock<std::mutex> lock(lock_);
    if (abandoned_ || text.empty() || !Append(output, {}, {text}, false)) {
        return;
    }
    WakeWriter(lock);
}

void LogWriter::WakeWriter(std::unique_lock<std::mutex>& lock) {
    if (!running_) {
        WriteAtOnce();
        return;
    }
    // A thread that is writing takes this line with the next ones when it is
    // done; only one that waits needs waking.
    const bool waiting = writerWaits_;
    lock.unlock();
    if (waiting) {
        lineCame_.notify_one();
    }
}

int64_t LogWriter::Dropped() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

bool LogWriter::Append(LogOutput output, std::string_view prefix, std::initializer_list<std::string_view> pieces,
                       bool lineEnd) {
    if (lineTail_ - lineHead_ == capacityLines_) {
        return false;
    }
    size_t wanted = prefix.size() + (lineEnd ? 1 : 0);
    for (const std::string_view piece : pieces) {
        wanted += piece.size();
    }
    const size_t length = std::min(wanted, capacityBytes_ / 4);
    // An entry's text is never split at the buffer's end: it starts again
    // at its beginning, so that each entry is one piece of memory.
    uint64_t start = byteTail_;
    const size_t offset = start % capacityBytes_;
    if (offset + length > capacityBytes_) {
        start += capacityBytes_ - offset;
    }
    if (start + length - byteHead_ > capacityBytes_) {
        return false;
    }
    char* const first = bytes_.get() + start % capacityBytes_;
    char* at = first;
    const char* const textEnd = first + length - (lineEnd ? 1 : 0);
    const auto copy = [&at, textEnd](std::string_view piece) {
        const size_t taken = std::min(piece.size(), static_cast<size_t>(textEnd - at));
        if (taken > 0) {
            std::memcpy(at, piece.data(), taken);
            at += taken;
        }
    };
    copy(prefix);
    for (const std::string_view piece : pieces) {
        copy(piece);
    }
    if (lineEnd) {
        *at = '\n';
    }
    entries_[lineTail_ % capacityLines_] = Entry{start, static_cast<uint32_t>(length), output};
    ++lineTail_;
    byteTail_ = start + length;
    return true;
}

bool LogWriter::AppendDropNote() {
    char note[160];
    const int length = std::snprintf(note, sizeof note,
                                     "pbxhost: warning: %lld line%s of output dropped here: the output took them "
                                     "slower than they came",
                                     static_cast<long long>(droppedSinceNote_), droppedSinceNote_ == 1 ? "" : "s");
    const std::string_view prefix(destination_.priorityPrefix ? "<4>" : "");
    if (length <= 0 || !Append(LogOutput::Notes, prefix, {std::string_view(note, static_cast<size_t>(length))}, true)) {
        return false;
    }
    droppedSinceNote_ = 0;
    return true;
}

void LogWriter::WriteEntries(uint64_t first, uint64_t last, const LogDestination& destination) {
    iovec vectors[kVectors];
    size_t count = 0;
    int fd = -1;
    for (uint64_t sequence = first; sequence < last; ++sequence) {
        const Entry& entry = entries_[sequence % capacityLines_];
        const int entryFd = entry.output == LogOutput::Messages ? destination.messagesFd : destination.notesFd;
        if (count == kVectors || (count > 0 && entryFd != fd)) {
            WriteVectors(fd, vectors, count);
            count = 0;
        }
        fd = entryFd;
        vectors[count++] = iovec{bytes_.get() + entry.start % capacityBytes_, entry.length};
    }
    if (count > 0) {
        WriteVectors(fd, vectors, count);
    }
}

void LogWriter::WriteAtOnce() {
    WriteEntries(lineHead_, lineTail_, destination_);
    lineHead_ = lineTail_;
    byteHead_ = byteTail_;
    lineWritten_.notify_all();
}

void LogWriter::Drain() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        writerWaits_ = true;
        lineCame_.wait(lock, [&] { return lineHead_ != lineTail_ || stopping_; });
        writerWaits_ = false;
        if (lineHead_ == lineTail_) {
            return;
        }
        // The entries taken are the thread's until it gives them back:
        // callers only fill the room after them.
        const uint64_t first = lineHead_;
        const uint64_t last = lineTail_;
        const LogDestination destination = destination_;
        lock.unlock();
        WriteEntries(first, last, destination);
        lock.lock();
        const Entry& newest = entries_[(last - 1) % capacityLines_];
        byteHead_ = newest.start + newest.length;
        lineHead_ = last;
        // No line came after the ones dropped: the thread says so itself.
        if (droppedSinceNote_ > 0 && lineHead_ == lineTail_) {
            AppendDropNote();
        }
        lineWritten_.notify_all();
        // The next line of a burst (a replay, an exchange handing over what
        // it kept) is likely to come within a moment: the thread waits that
        // moment unasked and takes what came together, so that callers need
        // not wake it for every line. A line that comes alone is written at once.
        if (lineHead_ == lineTail_ && !stopping_) {
            lineCame_.wait_for(lock, kBurstGap, [&] { return stopping_; });
        }
    }
}

}  // namespace pbxhost
