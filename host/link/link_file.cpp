// file:PATH: replays a capture of what an exchange sent, as fast as the
// driver reads it. The end of the file is the end of the link; what the
// driver writes goes nowhere.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "host/link/link.h"
#include "host/link/link_state.h"

namespace pbxhost {

namespace {

struct FileState {
    std::FILE* file = nullptr;
    long long size = 0;
    long long position = 0;
    bool opened = false; // a replay is played once, never from the start again
};

bool Open(Link& link, std::string& error) {
    FileState& state = StateOf<FileState>(link);
    if (state.opened) {
        error = "the replay of " + link.target.path + " has ended";
        return false;
    }
    state.file = std::fopen(link.target.path.c_str(), "rbe");
    if (state.file == nullptr) {
        error = "cannot read " + link.target.path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fileno(state.file), &info) == 0) {
        state.size = static_cast<long long>(info.st_size);
    }
    state.opened = true;
    return true;
}

ReadOutcome ReadByte(Link& link, uint8_t& byte, int) {
    FileState& state = StateOf<FileState>(link);
    if (state.file == nullptr) {
        return ReadOutcome::Ended;
    }
    const int got = std::fgetc(state.file);
    if (got == EOF) {
        return std::ferror(state.file) ? ReadOutcome::Lost : ReadOutcome::Ended;
    }
    ++state.position;
    byte = static_cast<uint8_t>(got);
    return ReadOutcome::Byte;
}

bool Write(Link&, const uint8_t*, size_t) { return true; }

void Close(Link& link) {
    FileState& state = StateOf<FileState>(link);
    if (state.file != nullptr) {
        std::fclose(state.file);
        state.file = nullptr;
    }
}

double Progress(const Link& link) {
    const FileState* state = StateIfMade<FileState>(link);
    if (state == nullptr || state->size <= 0) {
        return -1.0;
    }
    return static_cast<double>(state->position) / static_cast<double>(state->size);
}

}  // namespace

const LinkBackend kFileBackend = {Open, ReadByte, Write, Close, Close, Progress};

}  // namespace pbxhost
