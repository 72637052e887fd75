// listen:ADDR:PORT: the exchange (or its network converter) connects to us.
// One peer at a time; the listening socket outlives a lost peer, so the
// next connection is taken as soon as the host opens the link again.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/link/link.h"
#include "host/link/link_state.h"
#include "host/link/socket_io.h"
#include "host/log/program_log.h"

namespace pbxhost {

namespace {

struct ListenState {
    int listener = -1;
    int peer = -1;
};

int BindListener(const LinkTarget& target, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    const int lookup = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    if (lookup != 0) {
        error = "cannot resolve " + target.host + ": " + gai_strerror(lookup);
        return -1;
    }
    int fd = -1;
    std::string reason = "no address";
    for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
        fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, address->ai_addr, address->ai_addrlen) != 0 || listen(fd, 4) != 0) {
            reason = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + target.host + ":" + port + ": " + reason;
    }
    return fd;
}

// The port actually bound, which differs from the asked one for port 0.
int BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// An address that is not configured yet or a port another program still
// holds may be free later: the link is down until then.
OpenOutcome Open(Link& link, std::string& error) {
    ListenState& state = StateOf<ListenState>(link);
    if (state.listener >= 0) {
        return OpenOutcome::Opened;
    }
    state.listener = BindListener(link.target, error);
    if (state.listener < 0) {
        return OpenOutcome::Down;
    }
    LogNote(LogPriority::Notice, "listening on " + link.target.host + ":" + std::to_string(BoundPort(state.listener)));
    return OpenOutcome::Opened;
}

// Until a peer is there, waiting for it is waiting for a byte.
ReadOutcome AcceptPeer(Link& link, ListenState& state, int timeoutMs) {
    ReadOutcome waited = ReadOutcome::TimedOut;
    if (!WaitForReadable(state.listener, link.stopFd, timeoutMs, nullptr, waited)) {
        return waited;
    }
    state.peer = accept4(state.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (state.peer < 0) {
        return ReadOutcome::Error;
    }
    TuneConnectedSocket(state.peer);
    LogNote(LogPriority::Notice, "the exchange connected");
    return ReadOutcome::TimedOut;
}

ReadOutcome Read(Link& link, uint8_t* bytes, size_t capacity, size_t& got, int timeoutMs) {
    ListenState& state = StateOf<ListenState>(link);
    if (state.listener < 0) {
        return ReadOutcome::Lost;
    }
    if (state.peer < 0) {
        const ReadOutcome accepted = AcceptPeer(link, state, timeoutMs);
        if (state.peer < 0) {
            return accepted;
        }
        // Whatever the peer sent at once is read within the same call.
        return ReadSocket(state.peer, link.stopFd, 0, bytes, capacity, got);
    }
    return ReadSocket(state.peer, link.stopFd, timeoutMs, bytes, capacity, got);
}

bool Write(Link& link, const uint8_t* bytes, size_t count) {
    ListenState& state = StateOf<ListenState>(link);
    // With no peer there is nobody to hear it: the exchange is not connected.
    return state.peer >= 0 && WriteSocket(state.peer, link.stopFd, bytes, count);
}

void Close(Link& link) {
    ListenState& state = StateOf<ListenState>(link);
    if (state.peer >= 0) {
        close(state.peer);
        state.peer = -1;
    }
}

void Destroy(Link& link) {
    Close(link);
    ListenState& state = StateOf<ListenState>(link);
    if (state.listener >= 0) {
        close(state.listener);
        state.listener = -1;
    }
}

double Progress(const Link&) { return -1.0; }

}  // namespace

const LinkBackend kListenBackend = {Open, Read, Write, Close, Destroy, Progress};

}  // namespace pbxhost
