#include "host/queue/spool_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pbxhost {

namespace {

constexpr const char kFirstLinePrefix[] = "pbxhost spool 1 ";

std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

void AppendField(std::string& line, const std::string& field) {
    line += '\t';
    for (const char character : field) {
        switch (character) {
        case '\\':
            line += "\\\\";
            break;
        case '\t':
            line += "\\t";
            break;
        case '\n':
            line += "\\n";
            break;
        default:
            line += character;
            break;
        }
    }
}

void AppendField(std::string& line, int64_t value) { AppendField(line, std::to_string(value)); }

void EncodeRecord(const PendingWrite& write, std::string& line) {
    switch (write.kind) {
    case WriteKind::Call:
        line.assign(1, 'C');
        AppendField(line, write.sequence);
        AppendField(line, write.call.start);
        AppendField(line, write.call.durationS);
        AppendField(line, write.call.calling);
        AppendField(line, write.call.called);
        AppendField(line, write.call.pulses);
        AppendField(line, write.call.receivedAt);
        AppendField(line, write.call.cost ? std::to_string(*write.call.cost) : "");
        AppendField(line, write.call.costDecimals);
        AppendField(line, write.call.currency);
        AppendField(line, write.call.traceDate);
        AppendField(line, write.call.traceLine);
        AppendField(line, write.call.traceOccurrence);
        break;
    case WriteKind::Message:
        line.assign(1, 'M');
        AppendField(line, write.sequence);
        AppendField(line, write.message.stamp);
        AppendField(line, write.message.text);
        AppendField(line, write.message.jobId);
        AppendField(line, write.message.loggedAt);
        break;
    case WriteKind::JobChange:
        line.assign(1, 'J');
        AppendField(line, write.sequence);
        AppendField(line, static_cast<int64_t>(write.job.kind));
        AppendField(line, write.job.id);
        AppendField(line, write.job.attempts);
        AppendField(line, write.job.result);
        AppendField(line, write.job.at);
        AppendField(line, write.job.outcome);
        break;
    }
    line += '\n';
}

// The fields of a record line (without its line end), escapes undone.
std::vector<std::string> SplitRecord(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t index = 0; index < line.size(); ++index) {
        const char character = line[index];
        if (character == '\t') {
            fields.emplace_back();
        } else if (character == '\\' && index + 1 < line.size()) {
            const char escaped = line[++index];
            fields.back() += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped;
        } else {
            fields.back() += character;
        }
    }
    return fields;
}

// Fields past the end read as empty, so a record written before a field
// was added still reads.
const std::string& Field(const std::vector<std::string>& fields, size_t index) {
    static const std::string kEmpty;
    return index < fields.size() ? fields[index] : kEmpty;
}

int64_t Number(const std::vector<std::string>& fields, size_t index) {
    return std::strtoll(Field(fields, index).c_str(), nullptr, 10);
}

bool DecodeRecord(const std::string& line, PendingWrite& write) {
    const std::vector<std::string> fields = SplitRecord(line);
    write.sequence = Number(fields, 1);
    if (fields[0] == "C") {
        write.kind = WriteKind::Call;
        write.call = CallRow{};
        write.call.start = Field(fields, 2);
        write.call.durationS = Number(fields, 3);
        write.call.calling = Field(fields, 4);
        write.call.called = Field(fields, 5);
        write.call.pulses = Number(fields, 6);
        write.call.receivedAt = Field(fields, 7);
        if (!Field(fields, 8).empty()) {
            write.call.cost = Number(fields, 8);
        }
        write.call.costDecimals = static_cast<int>(Number(fields, 9));
        write.call.currency = Field(fields, 10);
        write.call.traceDate = Field(fields, 11);
        write.call.traceLine = Field(fields, 12);
        write.call.traceOccurrence = Number(fields, 13);
    } else if (fields[0] == "M") {
        write.kind = WriteKind::Message;
        write.message = MessageRow{Field(fields, 2), Field(fields, 3), Number(fields, 4), Field(fields, 5)};
    } else if (fields[0] == "J") {
        const int64_t kind = Number(fields, 2);
        if (kind < 0 || kind > static_cast<int64_t>(JobChangeKind::RequeueUnfinished)) {
            return false;
        }
        write.kind = WriteKind::JobChange;
        write.job = JobChange{static_cast<JobChangeKind>(kind),
                              Number(fields, 3),
                              Number(fields, 4),
                              Field(fields, 5),
                              Field(fields, 6),
                              Field(fields, 7)};
    } else {
        return false;
    }
    return write.sequence > 0;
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

// Syncs the directory holding `path`, so that a file just created there
// survives a crash.
void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Opens `path` for appending and takes its lock, which says that this
// pbxhost is the one appending to it. -1, with a message, when it cannot,
// or when another pbxhost holds the lock.
int OpenLocked(const std::string& path, int flags, std::string& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags, 0600);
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

}  // namespace

bool CreateSpool(SpoolFile& spool, std::string& error) {
    // Emptied only once locked: a spool another pbxhost appends to is left alone.
    spool.fd = OpenLocked(spool.path, O_CREAT, error);
    if (spool.fd >= 0 && ftruncate(spool.fd, 0) != 0) {
        error = SystemError("cannot create the spool", spool.path);
        CloseSpool(spool);
    }
    if (spool.fd < 0) {
        spool.broken = error.find("in use") != std::string::npos;
        return false;
    }
    // The mode is set again whatever the umask let through.
    fchmod(spool.fd, 0600);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    spool.name = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
                 std::to_string(getpid());
    const std::string first = kFirstLinePrefix + spool.name + "\n";
    if (!WriteAll(spool.fd, first.data(), first.size())) {
        error = SystemError("cannot write the spool", spool.path);
        close(spool.fd);
        spool.fd = -1;
        unlink(spool.path.c_str());
        return false;
    }
    SyncDirectoryOf(spool.path);
    spool.size = static_cast<int64_t>(first.size());
    spool.headerSize = spool.size;
    spool.lastSequence = 0;
    spool.unsynced = true;
    return true;
}

bool EmptySpool(SpoolFile& spool, std::string& error) {
    if (spool.fd < 0 || spool.headerSize <= 0) {
        error = "the spool " + spool.path + " is not open";
        return false;
    }
    if (ftruncate(spool.fd, spool.headerSize) != 0) {
        error = SystemError("cannot empty the spool", spool.path);
        return false;
    }
    spool.size = spool.headerSize;
    return true;
}

namespace {

// Reads `path` line by line from `offset`; `visit` gets each whole line
// (without its end) and the offset after it, and answers whether to go on.
template <typename Visit>
bool ReadLines(const std::string& path, int64_t offset, Visit visit, std::string& error) {
    std::FILE* in = std::fopen(path.c_str(), "rbe");
    if (in == nullptr || fseeko(in, offset, SEEK_SET) != 0) {
        error = SystemError("cannot read the spool", path);
        if (in != nullptr) {
            std::fclose(in);
        }
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = getline(&buffer, &capacity, in)) > 0) {
        if (buffer[length - 1] != '\n') {
            break;  // cut short: not a record
        }
        offset += length;
        if (!visit(std::string(buffer, static_cast<size_t>(length - 1)), offset)) {
            break;
        }
    }
    std::free(buffer);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        error = SystemError("cannot read the spool", path);
    }
    return !failed;
}

}  // namespace

bool AppendToSpool(SpoolFile& spool, PendingWrite& write, std::string& error) {
    if (spool.broken) {
        error = "the spool " + spool.path + " ends in a record cut short and takes nothing more";
        return false;
    }
    if (spool.fd < 0 && !CreateSpool(spool, error)) {
        return false;
    }
    write.sequence = spool.lastSequence + 1;
    EncodeRecord(write, spool.line);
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

bool ReopenSpool(const std::string& path, SpoolFile& spool, std::string& error) {
    error.clear();
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        error = SystemError("cannot look at the spool", path);
        return false;
    }
    spool.path = path;
    spool.fd = OpenLocked(path, 0, error);
    if (spool.fd < 0) {
        return false;
    }
    bool first = true;
    bool named = false;
    int64_t wholeSize = 0;
    const bool read = ReadLines(
        path, 0,
        [&](const std::string& line, int64_t after) {
            if (first) {
                first = false;
                named = line.rfind(kFirstLinePrefix, 0) == 0;
                spool.name = named ? line.substr(sizeof kFirstLinePrefix - 1) : std::string();
                spool.headerSize = after;
            } else {
                spool.lastSequence = std::strtoll(Field(SplitRecord(line), 1).c_str(), nullptr, 10);
            }
            wholeSize = after;
            return named;
        },
        error);
    if (read && !named) {
        error = "the spool " + path + " is not one of pbxhost's spools; move it away to go on";
    }
    if (!read || !named || ftruncate(spool.fd, wholeSize) != 0) {
        if (error.empty()) {
            error = SystemError("cannot open the spool", path);
        }
        CloseSpool(spool);
        return false;
    }
    fchmod(spool.fd, 0600);
    spool.size = wholeSize;
    return true;
}

bool FindSpoolRecordsAfter(const SpoolFile& spool, int64_t sequence, int64_t& offset, int64_t& count,
                           std::string& error) {
    offset = -1;
    count = 0;
    int64_t before = 0;
    bool first = true;
    const bool read = ReadLines(
        spool.path, 0,
        [&](const std::string& line, int64_t after) {
            if (!first && std::strtoll(Field(SplitRecord(line), 1).c_str(), nullptr, 10) > sequence) {
                if (offset < 0) {
                    offset = before;
                }
                ++count;
            }
            first = false;
            before = after;
            return true;
        },
        error);
    if (offset < 0) {
        offset = before;
    }
    return read;
}

bool ReadSpool(const SpoolFile& spool, int64_t& offset, size_t limit, std::vector<PendingWrite>& writes,
               std::string& error) {
    size_t taken = 0;
    return ReadLines(
        spool.path, offset,
        [&](const std::string& line, int64_t after) {
            PendingWrite write;
            if (DecodeRecord(line, write)) {
                writes.push_back(std::move(write));
            }
            offset = after;
            return ++taken < limit;
        },
        error);
}

void CloseSpool(SpoolFile& spool) {
    if (spool.fd >= 0) {
        close(spool.fd);
        spool.fd = -1;
    }
}

void RemoveSpool(SpoolFile& spool) {
    CloseSpool(spool);
    unlink(spool.path.c_str());
    spool.size = 0;
    spool.lastSequence = 0;
    spool.unsynced = false;
    spool.broken = false;
    spool.name.clear();
}

}  // namespace pbxhost
