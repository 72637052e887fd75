/*
 * Binds a Link to the backend of its kind, releases it again, and offers waits on a descriptor
 * that a stop can cut short. PrepareLink comes first, as it sets the function table that
 * DestroyLink calls through. Both public waits share WaitForEvent and differ only in the event
 * they ask for.
 */
#include "host/link/link.h"

#include <poll.h>
#include <cerrno>
#include <chrono>

namespace pbxhost {

void PrepareLink(Link& link, const LinkTarget& target, int stopFd) {
    link.target = target;
    // The old state is overwritten, not freed, so a link already used must go through DestroyLink
    // first.
    link.state = nullptr;
    link.freeState = nullptr;
    link.stopFd = stopFd;
    link.failure.clear();
    switch (target.kind) {
    case LinkKind::Serial:
        link.backend = &kSerialBackend;
        break;
    case LinkKind::Tcp:
        link.backend = &kTcpBackend;
        break;
    case LinkKind::Listen:
        link.backend = &kListenBackend;
        break;
    case LinkKind::File:
        link.backend = &kFileBackend;
        break;
    case LinkKind::Sim:
        link.backend = &kSimBackend;
        break;
    }
}

void DestroyLink(Link& link) {
    if (link.backend != nullptr) {
        // Runs before the state is freed because a backend may still need it: the file backend
        // closes its file here.
        link.backend->destroy(link);
    }
    if (link.freeState != nullptr) {
        link.freeState(link.state);
    }
    link.state = nullptr;
    link.freeState = nullptr;
}

namespace {

bool WaitForEvent(int fd, short wanted, int stopFd, int timeoutMs, short* events, ReadOutcome& outcome) {
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps interruptions from extending the wait: if a signal comes after 400 of
    // 1000 ms, the next poll gets about 600.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd watched[2] = {{fd, wanted, 0}, {stopFd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
        const int ready = poll(watched, stopFd >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            outcome = ReadOutcome::Error;
            return false;
        }
        // Looked at first, so a stop wins even when `fd` is ready too.
        if (stopFd >= 0 && (watched[1].revents & POLLIN) != 0) {
            outcome = ReadOutcome::Stopped;
            return false;
        }
        // poll reports POLLERR and POLLHUP unasked, so a failed `fd` also ends the wait with true.
        if (ready > 0 && watched[0].revents != 0) {
            if (events != nullptr) {
                *events = watched[0].revents;
            }
            return true;
        }
        if (wait == 0) {
            outcome = ReadOutcome::TimedOut;
            return false;
        }
    }
}

}  // namespace

bool WaitForReadable(int fd, int stopFd, int timeoutMs, short* events, ReadOutcome& outcome) {
    return WaitForEvent(fd, POLLIN, stopFd, timeoutMs, events, outcome);
}

bool WaitForWritable(int fd, int stopFd, int timeoutMs, short* events, ReadOutcome& outcome) {
    return WaitForEvent(fd, POLLOUT, stopFd, timeoutMs, events, outcome);
}

}  // namespace pbxhost
