/*
 * Moves bytes over a connected socket while staying responsive to a stop. Reads wait for data
 * first and then take what is there; writes try to send first and wait only when the socket is
 * full. Both use non-blocking calls, so blocking happens only in the waits, which also watch the
 * stop descriptor. The caller keeps ownership of the sockets.
 */
#include "host/link/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>

namespace pbxhost {

ReadOutcome ReadSocket(int fd, int stopFd, int timeoutMs, uint8_t* bytes, size_t capacity, size_t& got) {
    got = 0;
    ReadOutcome waited = ReadOutcome::TimedOut;
    if (!WaitForReadable(fd, stopFd, timeoutMs, nullptr, waited)) {
        return waited;
    }
    for (;;) {
        // A socket reported readable may still have nothing to give, and a blocking recv would
        // then ignore both timeout and stop.
        const ssize_t received = recv(fd, bytes, capacity, MSG_DONTWAIT);
        if (received > 0) {
            got = static_cast<size_t>(received);
            return ReadOutcome::Byte;
        }
        if (received == 0) {
            // Zero means the peer closed its side in an orderly way.
            return ReadOutcome::Lost;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReadOutcome::TimedOut;
        }
        return ReadOutcome::Lost;
    }
}

bool WriteSocket(int fd, int stopFd, const uint8_t* bytes, size_t count) {
    size_t sent = 0;
    while (sent < count) {
        // Without MSG_NOSIGNAL, sending to a closed connection raises SIGPIPE, which by default
        // ends the process.
        const ssize_t done = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done >= 0) {
            sent += static_cast<size_t>(done);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // A peer that stops reading must not hold a write, and so a stop, for long.
        ReadOutcome waited = ReadOutcome::TimedOut;
        // The time limit covers one wait, not the whole write, so a slow peer that keeps taking
        // bytes is not cut off.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
            !WaitForWritable(fd, stopFd, kWriteTimeoutMs, nullptr, waited)) {
            return false;
        }
    }
    return true;
}

void TuneConnectedSocket(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = 60;
    const int interval = 10;
    const int probes = 3;
    // A silent peer is probed after 60 s and given up after 3 unanswered probes 10 s apart, so in
    // about 90 s.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace pbxhost
