// file:PATH: replays a capture of what an exchange sent, as fast as the
// driver reads it. The end of the file is the end of the link; what the
// driver writes goes nowhere. A capture that cannot be read to its end
// cannot be replayed later either: a read error fails the link for good.
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/link/link.h"
#include "host/link/link_state.h"

namespace pbxhost {

namespace {

struct FileState {
    std::FILE* file = nullptr;
    long long size = 0;
    long long position = 0;
    bool opened = false;  // a replay is played once, never from the start again
};

void Close(Link& link) {
    FileState& state = StateOf<FileState>(link);
    if (state.file != nullptr) {
        std::fclose(state.file);
        state.file = nullptr;
    }
}

OpenOutcome Open(Link& link, std::string& error) {
    FileState& state = StateOf<FileState>(link);
    if (state.opened) {
        error = "the replay of " + link.target.path + " has ended";
        return OpenOutcome::Refused;
    }
    state.file = std::fopen(link.target.path.c_str(), "rbe");
    if (state.file == nullptr) {
        error = "cannot read " + link.target.path + ": " + std::strerror(errno);
        return OpenOutcome::Refused;
    }
    struct stat info {};
    if (fstat(fileno(state.file), &info) != 0 || S_ISDIR(info.st_mode)) {
        error = "cannot replay " + link.target.path + ": " +
                (S_ISDIR(info.st_mode) ? "it is a directory" : std::strerror(errno));
        Close(link);
        return OpenOutcome::Refused;
    }
    state.size = static_cast<long long>(info.st_size);
    state.opened = true;
    return OpenOutcome::Opened;
}

ReadOutcome Read(Link& link, uint8_t* bytes, size_t capacity, size_t& got, int) {
    FileState& state = StateOf<FileState>(link);
    got = 0;
    if (state.file == nullptr) {
        return ReadOutcome::Ended;
    }
    errno = 0;
    got = std::fread(bytes, 1, capacity, state.file);
    if (got == 0) {
        if (!std::ferror(state.file)) {
            return ReadOutcome::Ended;
        }
        link.failure = "cannot read " + link.target.path + ": " + std::strerror(errno != 0 ? errno : EIO);
        return ReadOutcome::Failed;
    }
    state.position += static_cast<long long>(got);
    return ReadOutcome::Byte;
}

bool Write(Link&, const uint8_t*, size_t) { return true; }

double Progress(const Link& link) {
    const FileState* state = StateIfMade<FileState>(link);
    if (state == nullptr || state->size <= 0) {
        return -1.0;
    }
    return static_cast<double>(state->position) / static_cast<double>(state->size);
}

}  // namespace

const LinkBackend kFileBackend = {Open, Read, Write, Close, Close, Progress};

}  // namespace pbxhost
