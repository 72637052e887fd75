// tcp:HOST:PORT: the host connects to the exchange (or to a serial-to-network
// converter in front of it).
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "host/link/link.h"
#include "host/link/link_state.h"
#include "host/link/socket_io.h"

namespace pbxhost {

namespace {

// Applies to each address tried, so a name with three silent addresses can take 15 s. The "no
// answer within 5 s" message repeats the value and has to change with it.
constexpr int kConnectTimeoutMs = 5000;

struct TcpState {
    int fd = -1;
};

// Connects without blocking longer than kConnectTimeoutMs or past a stop.
int ConnectWithTimeout(const addrinfo& address, int stopFd, std::string& error) {
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // On a non-blocking socket EINPROGRESS is the normal start of a connection; any other error is
    // final for this address.
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    // The stop descriptor is watched only when there is one. If it alone wakes the poll, the
    // socket's revents stay 0 and the test below gives up. If both are ready, the connection's
    // result counts.
    pollfd watched[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(watched, stopFd >= 0 ? 2 : 1, kConnectTimeoutMs);
    int failure = 0;
    socklen_t length = sizeof failure;
    if (ready <= 0 || (watched[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        error = ready == 0 ? "no answer within 5 s" : "stopped";
        close(fd);
        return -1;
    }
    // A failed connection makes the socket writable as well, so only SO_ERROR tells success from,
    // say, a refused connection.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    if (failure != 0) {
        error = std::strerror(failure);
        close(fd);
        return -1;
    }
    // Non-blocking mode was only for the timed connect. ReadSocket and WriteSocket pass
    // MSG_DONTWAIT on each call and do not depend on it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    TuneConnectedSocket(fd);
    return fd;
}

// Whatever keeps a connection from being made (a name that does not
// resolve yet, nobody listening, no answer) may pass: the link is down.
OpenOutcome Open(Link& link, std::string& error) {
    TcpState& state = StateOf<TcpState>(link);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(link.target.port);
    const int lookup = getaddrinfo(link.target.host.c_str(), port.c_str(), &hints, &found);
    if (lookup != 0) {
        error = "cannot resolve " + link.target.host + ": " + gai_strerror(lookup);
        return OpenOutcome::Down;
    }
    // Each failed address overwrites this, so the message reports the last one tried.
    std::string reason = "no address";
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        state.fd = ConnectWithTimeout(*address, link.stopFd, reason);
        if (state.fd >= 0) {
            break;
        }
    }
    // The loop walks this list and each attempt uses the addresses in it, so it is freed only
    // after the last attempt, on success and failure alike.
    freeaddrinfo(found);
    if (state.fd < 0) {
        error = "cannot connect to " + link.target.host + ":" + port + ": " + reason;
        return OpenOutcome::Down;
    }
    return OpenOutcome::Opened;
}

ReadOutcome Read(Link& link, uint8_t* bytes, size_t capacity, size_t& got, int timeoutMs) {
    TcpState& state = StateOf<TcpState>(link);
    if (state.fd < 0) {
        return ReadOutcome::Lost;
    }
    return ReadSocket(state.fd, link.stopFd, timeoutMs, bytes, capacity, got);
}

bool Write(Link& link, const uint8_t* bytes, size_t count) {
    TcpState& state = StateOf<TcpState>(link);
    return state.fd >= 0 && WriteSocket(state.fd, link.stopFd, bytes, count);
}

void Close(Link& link) {
    TcpState& state = StateOf<TcpState>(link);
    if (state.fd >= 0) {
        close(state.fd);
        // Resetting to -1 makes a second Close do nothing. The table below uses Close for
        // destroying too, and a repeated close could hit a descriptor number already reused
        // elsewhere.
        state.fd = -1;
    }
}

double Progress(const Link&) { return -1.0; }

}  // namespace

const LinkBackend kTcpBackend = {Open, Read, Write, Close, Close, Progress};

}  // namespace pbxhost
