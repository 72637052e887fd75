// Stands between pbxhost's TCP link and pbxsim's command port and cuts the
// exchange's answer to a category change: once pbxhost has sent the
// command and its line end, at most `keep` bytes of what pbxsim sends next
// pass, then both connections close, as a link that goes in the middle of
// an answer. The first `cutConnections` connections are cut (all of them
// when it is negative); later ones pass everything. One at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "host_test_support.h"

namespace hosttest {

struct AnswerCutProxy {
    int simPort = 0;
    size_t keep = 5;
    int cutConnections = -1;
    int listening = -1;
    int port = 0;  // where pbxhost connects
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::atomic<int> cuts{0};
    std::thread thread;

    AnswerCutProxy() = default;
    AnswerCutProxy(const AnswerCutProxy&) = delete;
    AnswerCutProxy& operator=(const AnswerCutProxy&) = delete;
    // Also when a failed assertion leaves the test early.
    ~AnswerCutProxy() { Stop(); }
    void Stop() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (listening >= 0) {
            close(listening);
            listening = -1;
        }
    }
};

// Whether `sent` holds a category change followed by its line end.
inline bool CommandLineSent(const std::string& sent) {
    const size_t command = sent.find("EXCAC:");
    return command != std::string::npos && sent.find('\r', command) != std::string::npos;
}

// Writes all of `count` bytes; false once the other side has gone.
inline bool WriteAll(int fd, const char* bytes, size_t count) {
    size_t sent = 0;
    while (sent < count) {
        const ssize_t done = write(fd, bytes + sent, count - sent);
        if (done <= 0) {
            return false;
        }
        sent += static_cast<size_t>(done);
    }
    return true;
}

// One connection of pbxhost's, copied to a new one of pbxsim's until
// either side closes or the answer is cut.
inline void ServeCutConnection(AnswerCutProxy& proxy, int host, bool cutting) {
    const int sim = ConnectLoopback(proxy.simPort);
    std::string sent;
    bool commandSent = false;
    size_t left = proxy.keep;
    bool open = sim >= 0;
    while (open && !proxy.stop) {
        pollfd ends[2] = {{sim, POLLIN, 0}, {host, POLLIN, 0}};
        if (poll(ends, 2, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        if (ends[1].revents != 0) {
            const ssize_t got = read(host, buffer, sizeof buffer);
            open = got > 0 && WriteAll(sim, buffer, static_cast<size_t>(got));
            if (open && cutting && !commandSent) {
                sent.append(buffer, static_cast<size_t>(got));
                commandSent = CommandLineSent(sent);
            }
        }
        if (open && ends[0].revents != 0) {
            const ssize_t got = read(sim, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            size_t passed = static_cast<size_t>(got);
            if (commandSent) {
                passed = std::min(passed, left);
                left -= passed;
            }
            open = WriteAll(host, buffer, passed) && !(commandSent && left == 0);
            if (commandSent && left == 0) {
                ++proxy.cuts;
            }
        }
    }
    if (sim >= 0) {
        close(sim);
    }
    close(host);
}

inline void RunAnswerCutProxy(AnswerCutProxy& proxy) {
    while (!proxy.stop) {
        pollfd waiting = {proxy.listening, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int host = accept4(proxy.listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (host < 0) {
            continue;
        }
        const int connection = ++proxy.connections;
        ServeCutConnection(proxy, host, proxy.cutConnections < 0 || connection <= proxy.cutConnections);
    }
}

// Listens on a free loopback port (proxy.port) and serves pbxhost's
// connections; false when it cannot listen.
inline bool StartAnswerCutProxy(AnswerCutProxy& proxy, int simPort, size_t keep, int cutConnections) {
    proxy.simPort = simPort;
    proxy.keep = keep;
    proxy.cutConnections = cutConnections;
    proxy.listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (proxy.listening < 0 || bind(proxy.listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(proxy.listening, 4) != 0 ||
        getsockname(proxy.listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    proxy.port = ntohs(address.sin_port);
    proxy.thread = std::thread(RunAnswerCutProxy, std::ref(proxy));
    return true;
}

}  // namespace hosttest
