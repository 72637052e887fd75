#include "host/runtime/stop_signal.h"

#include "host/runtime/runtime_seam.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace pbxhost {

namespace {

std::atomic<bool> stopAsked{false};
// Lock-free, so that a signal handler may set it.
std::atomic<long long> stopAskedAtMs{-1};
static_assert(std::atomic<long long>::is_always_lock_free);
int wakeRead = -1;
int wakeWrite = -1;

void OnStopSignal(int) { RequestStop(); }

void StoppableSleep(void*, int milliseconds) { SleepUnlessStopped(milliseconds); }

// clock_gettime may be called in a signal handler.
long long MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool InitStopSignal() {
    if (wakeRead >= 0) {
        return true;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
    return true;
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A peer that goes away must show up as a failed write, not kill us.
    signal(SIGPIPE, SIG_IGN);
}

void RequestStop() {
    long long none = -1;
    stopAskedAtMs.compare_exchange_strong(none, MonotonicMilliseconds());
    stopAsked.store(true);
    if (wakeWrite >= 0) {
        const char byte = 1;
        // The pipe is non-blocking: once it is full a stop is already signalled.
        const ssize_t ignored = write(wakeWrite, &byte, 1);
        (void)ignored;
    }
}

bool IsStopAsked() { return stopAsked.load(); }

long long MillisecondsSinceStopAsked() {
    const long long askedAt = stopAskedAtMs.load();
    return askedAt < 0 ? -1 : MonotonicMilliseconds() - askedAt;
}

int StopDescriptor() { return wakeRead; }

bool SleepUnlessStopped(int milliseconds) {
    if (IsStopAsked()) {
        return false;
    }
    pollfd wake{wakeRead, POLLIN, 0};
    const int ready = poll(&wake, wakeRead >= 0 ? 1 : 0, milliseconds < 0 ? 0 : milliseconds);
    return !(ready > 0 || IsStopAsked());
}

void MakeDriverPausesStoppable() { SetRuntimeSleep(StoppableSleep); }

void ClearStopRequest() {
    stopAsked.store(false);
    stopAskedAtMs.store(-1);
    if (wakeRead >= 0) {
        char drain[64];
        while (read(wakeRead, drain, sizeof drain) > 0) {}
    }
}

}  // namespace pbxhost
