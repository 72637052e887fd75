/*
 * Parses a device and inode pair and compares it with what fstat reports for a descriptor.
 * ChooseLogDestination builds on that check to decide where log lines go and whether they carry a
 * prefix.
 */
#include "host/log/journal_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace pbxhost {

namespace {

// One decimal number of `text` from `at`, up to `end` (the character that must follow it).
bool ReadNumber(const char*& at, char end, uint64_t& number) {
    // strtoull itself would accept leading blanks and a sign, even turning "-1" into a huge
    // number.
    if (*at < '0' || *at > '9') {
        return false;
    }
    char* after = nullptr;
    // Only errno tells a number too large for the type from a valid maximum.
    errno = 0;
    const unsigned long long read = std::strtoull(at, &after, 10);
    if (errno != 0 || *after != end) {
        return false;
    }
    number = read;
    at = after;
    return true;
}

}  // namespace

bool ParseJournalStream(const char* text, uint64_t& device, uint64_t& inode) {
    if (text == nullptr) {
        return false;
    }
    const char* at = text;
    if (!ReadNumber(at, ':', device)) {
        return false;
    }
    // ReadNumber stops on the colon: "8:123" gives device 8, then inode 123.
    ++at;
    return ReadNumber(at, '\0', inode);
}

bool IsJournalStream(const char* journalStream, int fd) {
    uint64_t device = 0;
    uint64_t inode = 0;
    struct stat status {};
    return ParseJournalStream(journalStream, device, inode) && fstat(fd, &status) == 0 &&
           static_cast<uint64_t>(status.st_dev) == device && static_cast<uint64_t>(status.st_ino) == inode;
}

LogDestination ChooseLogDestination(const char* journalStream, int messagesFd, int notesFd) {
    for (const int fd : {notesFd, messagesFd}) {
        if (IsJournalStream(journalStream, fd)) {
            return LogDestination{fd, fd, true};
        }
    }
    return LogDestination{messagesFd, notesFd, false};
}

}  // namespace pbxhost
