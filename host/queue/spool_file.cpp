#include "host/queue/spool_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>

namespace pbxhost {

namespace {

// Bytes read from the file at a time.
constexpr size_t kPiece = size_t{64} << 10;
// How many PATH.bad.N are tried before moving aside gives up.
constexpr int kMostSetAside = 10000;

std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Syncs the directory holding `path`, so that a file just created (or
// renamed) there survives a crash.
void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Opens `path` for reading and appending and takes its lock, which says
// that this pbxhost is the one appending to it. -1, with a message, when it
// cannot, or when another pbxhost holds the lock.
int OpenLocked(const std::string& path, int flags, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | flags, 0600);
    if (fd < 0) {
        error = SystemError("cannot open the spool", path);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "the spool " + path + " is in use by another pbxhost"
                                     : SystemError("cannot lock the spool", path);
        close(fd);
        return -1;
    }
    return fd;
}

std::string NewSpoolName() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
           std::to_string(getpid());
}

// Empties the open, locked spool and gives it a first line under a new
// name: a spool without records.
bool StartAfresh(SpoolFile& spool, std::string& error) {
    if (ftruncate(spool.fd, 0) != 0) {
        error = SystemError("cannot create the spool", spool.path);
        return false;
    }
    // The mode is set again whatever the umask let through.
    fchmod(spool.fd, 0600);
    spool.name = NewSpoolName();
    const std::string first = SpoolFirstLine(spool.name);
    if (!WriteAll(spool.fd, first.data(), first.size())) {
        error = SystemError("cannot write the spool", spool.path);
        return false;
    }
    spool.format = kSpoolFormat;
    spool.size = static_cast<int64_t>(first.size());
    spool.firstRecord = spool.size;
    spool.lastSequence = 0;
    spool.damagedFrom = -1;
    spool.unsynced = true;
    return true;
}

// The bytes of a file from `offset` up to `end`, read a piece at a time:
// the window holds those from `offset` on that have been read.
struct FileWindow {
    int fd = -1;
    int64_t end = 0;
    int64_t offset = 0;  // where in the file the unused bytes start
    std::string buffer;
    size_t used = 0;
    bool final = false;  // the buffer reaches `end`, or the file ended before it
};

FileWindow Window(int fd, int64_t from, int64_t end) {
    FileWindow window;
    window.fd = fd;
    window.end = end;
    window.offset = from;
    return window;
}

std::string_view Rest(const FileWindow& window) { return std::string_view(window.buffer).substr(window.used); }

void Take(FileWindow& window, size_t count) {
    window.used += count;
    window.offset += static_cast<int64_t>(count);
}

// Reads the next piece behind the bytes the window holds. False with a
// message when the file cannot be read.
bool ReadMore(FileWindow& window, const std::string& path, std::string& error) {
    window.buffer.erase(0, window.used);
    window.used = 0;
    const int64_t from = window.offset + static_cast<int64_t>(window.buffer.size());
    const size_t wanted = static_cast<size_t>(std::clamp<int64_t>(window.end - from, 0, kPiece));
    const size_t held = window.buffer.size();
    window.buffer.resize(held + wanted);
    ssize_t got = 0;
    do {
        got = pread(window.fd, window.buffer.data() + held, wanted, from);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        window.buffer.resize(held);
        error = SystemError("cannot read the spool", path);
        return false;
    }
    window.buffer.resize(held + static_cast<size_t>(got));
    window.final = got == 0 || from + got >= window.end;
    return true;
}

// Reads records from the window's offset into `visit(write, start)` until
// `limit` are read, the window's end, or a line that stops the read: the
// outcome says which. `previous`: the number of the record before (0: not
// known), then of the last one read. False with a message when the file
// cannot be read.
template <typename Visit>
bool ReadRecords(FileWindow& window, const std::string& path, int format, int64_t& previous, size_t limit,
                 SpoolOutcome& outcome, Visit visit, std::string& error) {
    size_t taken = 0;
    PendingWrite write;  // one for every record read, so that its texts' buffers serve them all
    for (;;) {
        outcome.previous = previous;
        outcome.offset = window.offset;
        if (window.offset >= window.end) {
            outcome.stop = SpoolStop::End;
            return true;
        }
        if (taken == limit) {
            outcome.stop = SpoolStop::Limit;
            return true;
        }
        size_t length = 0;
        const SpoolReading reading =
            ReadSpoolRecord(Rest(window), window.final, format, window.offset, previous, write, length, outcome);
        if (reading == SpoolReading::Incomplete) {
            if (!ReadMore(window, path, error)) {
                return false;
            }
            continue;
        }
        if (reading == SpoolReading::Stopped) {
            outcome.bytes = window.end - outcome.offset;
            return true;
        }
        const int64_t start = window.offset;
        Take(window, length);
        previous = write.sequence;
        ++taken;
        visit(write, start);
    }
}

// An upper bound of the numbers the records from `offset` to `end` may
// have had: one more than each line end there above the last good number
// (the records were numbered one after the other), and the highest number
// of a line there that passes its checks (one may have been skipped).
bool HighestNumberFrom(const SpoolFile& spool, int64_t offset, int64_t end, int64_t lastGood, int64_t& highest,
                       std::string& error) {
    FileWindow window = Window(spool.fd, offset, end);
    int64_t lines = 0;
    highest = lastGood;
    for (;;) {
        const std::string_view rest = Rest(window);
        const size_t lineEnd = rest.find('\n');
        if (lineEnd != std::string_view::npos) {
            ++lines;
            PendingWrite write;
            size_t length = 0;
            SpoolOutcome ignored;
            if (ReadSpoolRecord(rest.substr(0, lineEnd + 1), true, spool.format, window.offset, 0, write, length,
                                ignored) == SpoolReading::Read) {
                highest = std::max(highest, write.sequence);
            }
            Take(window, lineEnd + 1);
            continue;
        }
        if (window.final) {
            break;
        }
        Take(window, rest.size() > kLongestSpoolLine ? rest.size() : 0);  // a line too long to be a record
        if (!ReadMore(window, spool.path, error)) {
            return false;
        }
    }
    highest = std::max(highest, lastGood + lines + 1);
    return true;
}

// Rewrites an undamaged spool of format 1 in format 2, under its name and
// with its numbers: written beside it, synced and put in its place, then
// held instead of it. False (the spool left as it was) when it cannot.
bool RewriteInCurrentFormat(SpoolFile& spool) {
    const std::string rewritten = spool.path + ".rewrite";
    std::string ignored;
    const int fd = OpenLocked(rewritten, O_CREAT | O_TRUNC, ignored);
    if (fd < 0) {
        return false;
    }
    fchmod(fd, 0600);
    std::string lines = SpoolFirstLine(spool.name);
    const int64_t firstRecord = static_cast<int64_t>(lines.size());
    int64_t size = 0;
    bool written = true;
    std::string line;
    FileWindow window = Window(spool.fd, spool.firstRecord, spool.size);
    int64_t previous = 0;
    SpoolOutcome outcome;
    const auto rewrite = [&](const PendingWrite& write, int64_t) {
        written = written && EncodeSpoolRecord(write, line, ignored);
        lines += line;
        if (lines.size() >= kPiece) {
            written = written && WriteAll(fd, lines.data(), lines.size());
            size += static_cast<int64_t>(lines.size());
            lines.clear();
        }
    };
    const bool read = ReadRecords(window, spool.path, spool.format, previous, std::numeric_limits<size_t>::max(),
                                  outcome, rewrite, ignored);
    written = written && read && outcome.stop == SpoolStop::End && WriteAll(fd, lines.data(), lines.size()) &&
              fdatasync(fd) == 0 && rename(rewritten.c_str(), spool.path.c_str()) == 0;
    if (!written) {
        close(fd);
        unlink(rewritten.c_str());
        return false;
    }
    SyncDirectoryOf(spool.path);
    close(spool.fd);
    spool.fd = fd;
    spool.format = kSpoolFormat;
    spool.size = size + static_cast<int64_t>(lines.size());
    spool.firstRecord = firstRecord;
    return true;
}

// Copies the bytes of the spool from `offset` to `end` into a new file
// beside it (PATH.bad, or PATH.bad.N when that is taken), synced; its name
// in `movedTo`. False with a message (and no such file left).
bool CopyAside(const SpoolFile& spool, int64_t offset, int64_t end, std::string& movedTo, std::string& error) {
    int fd = -1;
    for (int number = 0; fd < 0 && number < kMostSetAside; ++number) {
        movedTo = spool.path + ".bad" + (number > 0 ? "." + std::to_string(number) : std::string());
        fd = open(movedTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            error = SystemError("cannot move the rest of the spool aside into", movedTo);
            return false;
        }
    }
    if (fd < 0) {
        error = "cannot move the rest of the spool " + spool.path + " aside: " + std::to_string(kMostSetAside) +
                " files of it are set aside already";
        return false;
    }
    fchmod(fd, 0600);
    FileWindow window = Window(spool.fd, offset, end);
    bool copied = true;
    while (copied && window.offset < end && !window.final) {
        copied = ReadMore(window, spool.path, error);
        const std::string_view piece = Rest(window);
        if (copied && !WriteAll(fd, piece.data(), piece.size())) {
            error = SystemError("cannot write", movedTo);
            copied = false;
        }
        Take(window, piece.size());
    }
    if (copied && fdatasync(fd) != 0) {
        error = SystemError("cannot sync", movedTo);
        copied = false;
    }
    close(fd);
    if (!copied) {
        unlink(movedTo.c_str());
        return false;
    }
    SyncDirectoryOf(movedTo);
    return true;
}

}  // namespace

bool CreateSpool(SpoolFile& spool, std::string& error) {
    // Emptied only once locked: a spool another pbxhost appends to is left alone.
    spool.fd = OpenLocked(spool.path, O_CREAT, error);
    if (spool.fd < 0) {
        spool.broken = error.find("in use") != std::string::npos;
        return false;
    }
    if (!StartAfresh(spool, error)) {
        CloseSpool(spool);
        unlink(spool.path.c_str());
        return false;
    }
    SyncDirectoryOf(spool.path);
    return true;
}

bool EmptySpool(SpoolFile& spool, std::string& error) {
    if (spool.fd < 0 || spool.firstRecord <= 0) {
        error = "the spool " + spool.path + " is not open";
        return false;
    }
    if (ftruncate(spool.fd, spool.firstRecord) != 0) {
        error = SystemError("cannot empty the spool", spool.path);
        return false;
    }
    spool.size = spool.firstRecord;
    return true;
}

bool AppendToSpool(SpoolFile& spool, PendingWrite& write, std::string& error) {
    if (spool.broken) {
        error = "the spool " + spool.path + " ends in a record cut short and takes nothing more";
        return false;
    }
    if (spool.fd >= 0 && spool.damagedFrom >= 0) {
        error = "the spool " + spool.path + " holds a damaged record at byte " + std::to_string(spool.damagedFrom) +
                " and takes nothing more until it is moved aside";
        return false;
    }
    if (spool.fd >= 0 && spool.format != kSpoolFormat) {
        error = "the spool " + spool.path +
                " is in the format of an earlier pbxhost, which could not be rewritten; it takes nothing more "
                "until the database has all it holds";
        return false;
    }
    if (spool.fd < 0 && !CreateSpool(spool, error)) {
        return false;
    }
    if (spool.lastSequence == std::numeric_limits<int64_t>::max()) {
        error = "the spool " + spool.path + " has used up its record numbers";
        return false;
    }
    write.sequence = spool.lastSequence + 1;
    if (!EncodeSpoolRecord(write, spool.line, error)) {
        error = "cannot keep a write in the spool " + spool.path + ": " + error;
        write.sequence = 0;
        return false;
    }
    if (!WriteAll(spool.fd, spool.line.data(), spool.line.size())) {
        error = SystemError("cannot write the spool", spool.path);
        // Take a partial record off again, so the next one starts on a line
        // of its own; a spool that cannot be mended takes nothing more.
        spool.broken = ftruncate(spool.fd, spool.size) != 0;
        write.sequence = 0;
        return false;
    }
    spool.size += static_cast<int64_t>(spool.line.size());
    spool.lastSequence = write.sequence;
    spool.unsynced = true;
    return true;
}

bool SyncSpool(SpoolFile& spool, std::string& error) {
    if (spool.fd < 0 || !spool.unsynced) {
        return true;
    }
    if (fdatasync(spool.fd) != 0) {
        error = SystemError("cannot sync the spool", spool.path);
        return false;
    }
    spool.unsynced = false;
    return true;
}

bool ReopenSpool(const std::string& path, SpoolFile& spool, SpoolOutcome& outcome, std::string& error) {
    error.clear();
    outcome = SpoolOutcome{};
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        error = SystemError("cannot look at the spool", path);
        return false;
    }
    spool = SpoolFile{};
    spool.path = path;
    spool.fd = OpenLocked(path, 0, error);
    if (spool.fd < 0) {
        return false;
    }
    if (fstat(spool.fd, &info) != 0) {
        error = SystemError("cannot look at the spool", path);
        CloseSpool(spool);
        return false;
    }
    fchmod(spool.fd, 0600);
    FileWindow window = Window(spool.fd, 0, static_cast<int64_t>(info.st_size));
    SpoolHeading heading;
    SpoolReading reading = SpoolReading::Incomplete;
    bool read = true;
    while (read &&
           (reading = ReadSpoolHeading(Rest(window), window.final, heading, outcome)) == SpoolReading::Incomplete) {
        read = ReadMore(window, path, error);
    }
    int64_t previous = 0;
    if (read && reading == SpoolReading::Read) {
        spool.name = heading.name;
        spool.format = heading.format;
        spool.firstRecord = static_cast<int64_t>(heading.length);
        Take(window, heading.length);
        read = ReadRecords(
            window, path, spool.format, previous, std::numeric_limits<size_t>::max(), outcome,
            [](const PendingWrite&, int64_t) {}, error);
    } else if (read) {
        outcome.bytes = window.end;
    }
    if (!read) {
        CloseSpool(spool);
        return false;
    }
    spool.lastSequence = previous;
    spool.size = outcome.stop == SpoolStop::End ? window.end : outcome.offset;
    bool kept = true;
    if (outcome.stop == SpoolStop::CutShort) {
        // A record cut short was never synced; the database may still have
        // stored its write from memory and noted its number, so the next
        // record gets a number above it.
        kept = outcome.offset == 0 ? StartAfresh(spool, error) : ftruncate(spool.fd, outcome.offset) == 0;
        spool.lastSequence += outcome.offset == 0 ? 0 : 1;
    } else if (outcome.stop == SpoolStop::Damaged) {
        spool.damagedFrom = outcome.offset;
        kept = outcome.offset == 0 ||
               HighestNumberFrom(spool, outcome.offset, window.end, previous, spool.lastSequence, error);
    }
    if (!kept) {
        if (error.empty()) {
            error = SystemError("cannot open the spool", path);
        }
        CloseSpool(spool);
        return false;
    }
    if (spool.format == kOldSpoolFormat && spool.damagedFrom < 0) {
        RewriteInCurrentFormat(spool);
    }
    return true;
}

bool FindSpoolRecordsAfter(const SpoolFile& spool, int64_t sequence, int64_t& offset, int64_t& count,
                           std::string& error) {
    offset = -1;
    count = 0;
    FileWindow window = Window(spool.fd, spool.firstRecord, spool.size);
    int64_t previous = 0;
    SpoolOutcome outcome;
    const auto note = [&](const PendingWrite& write, int64_t start) {
        if (write.sequence > sequence) {
            if (offset < 0) {
                offset = start;
            }
            ++count;
        }
    };
    if (spool.fd >= 0 && !ReadRecords(window, spool.path, spool.format, previous, std::numeric_limits<size_t>::max(),
                                      outcome, note, error)) {
        return false;
    }
    if (outcome.stop == SpoolStop::Damaged || outcome.stop == SpoolStop::CutShort) {
        error = "the spool " + spool.path + " has changed since it was read: " + DescribeSpoolOutcome(outcome);
        return false;
    }
    if (offset < 0) {
        offset = spool.size;
    }
    return true;
}

bool ReadSpool(const SpoolFile& spool, int64_t& offset, size_t limit, std::vector<PendingWrite>& writes,
               SpoolOutcome& outcome, std::string& error) {
    size_t count = writes.size();
    const bool read = ReadSpool(spool, offset, limit, writes, count, outcome, error);
    writes.resize(count);
    return read;
}

bool ReadSpool(const SpoolFile& spool, int64_t& offset, size_t limit, std::vector<PendingWrite>& writes, size_t& count,
               SpoolOutcome& outcome, std::string& error) {
    outcome = SpoolOutcome{};
    FileWindow window = Window(spool.fd, std::max(offset, spool.firstRecord), spool.fd >= 0 ? spool.size : 0);
    int64_t previous = 0;
    const auto keep = [&](const PendingWrite& write, int64_t) {
        // Copied into a slot read into before, whose buffers it reuses.
        if (count < writes.size()) {
            writes[count] = write;
        } else {
            writes.push_back(write);
        }
        ++count;
    };
    if (!ReadRecords(window, spool.path, spool.format, previous, limit, outcome, keep, error)) {
        return false;
    }
    offset = window.offset;
    if (outcome.stop == SpoolStop::CutShort) {
        // The spool knew these bytes as whole records: the file lost some.
        outcome.stop = SpoolStop::Damaged;
        outcome.problem = SpoolProblem::Length;
        outcome.detail = "the file ends inside it, though it was whole when this pbxhost read or wrote it";
    }
    return true;
}

bool MoveSpoolRestAside(SpoolFile& spool, int64_t offset, std::string& movedTo, std::string& error) {
    movedTo.clear();
    struct stat info {};
    if (spool.fd < 0 || fstat(spool.fd, &info) != 0) {
        error = spool.fd < 0 ? "the spool " + spool.path + " is not open" : SystemError("cannot look at", spool.path);
        return false;
    }
    // Within the first line, or where there is no good one: all of it.
    const bool whole = offset < spool.firstRecord || spool.name.empty();
    offset = whole ? 0 : std::min<int64_t>(offset, info.st_size);
    if (!CopyAside(spool, offset, info.st_size, movedTo, error)) {
        return false;
    }
    spool.damagedFrom = offset;
    if (whole) {
        if (!StartAfresh(spool, error)) {
            return false;
        }
    } else if (ftruncate(spool.fd, offset) != 0) {
        error = SystemError("cannot cut the spool", spool.path);
        return false;
    }
    if (fdatasync(spool.fd) != 0) {
        error = SystemError("cannot sync the spool", spool.path);
        return false;
    }
    spool.size = whole ? spool.size : offset;
    spool.damagedFrom = -1;
    spool.unsynced = false;
    return true;
}

void CloseSpool(SpoolFile& spool) {
    if (spool.fd >= 0) {
        close(spool.fd);
        spool.fd = -1;
    }
}

void RemoveSpool(SpoolFile& spool) {
    std::string movedTo, error;
    if (spool.damagedFrom >= 0 && spool.fd >= 0 && !MoveSpoolRestAside(spool, spool.damagedFrom, movedTo, error)) {
        // What could not be moved aside stays where it is, and nothing is added to it.
        CloseSpool(spool);
        spool.broken = true;
        return;
    }
    CloseSpool(spool);
    unlink(spool.path.c_str());
    spool.format = kSpoolFormat;
    spool.size = 0;
    spool.firstRecord = 0;
    spool.lastSequence = 0;
    spool.damagedFrom = -1;
    spool.unsynced = false;
    spool.broken = false;
    spool.name.clear();
}

}  // namespace pbxhost
