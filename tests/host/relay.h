// Plays the exchange's network converter for the listening link: connects to
// pbxsim and to pbxhost and copies bytes both ways; when pbxsim drops the
// connection it drops pbxhost's as well, then connects both again.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host_test_support.h"

namespace hosttest {

struct Relay {
    int simPort = 0;
    int hostPort = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread thread;

    Relay() = default;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    // Also when a failed assertion leaves the test early.
    ~Relay() { Stop(); }
    void Stop() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// False once either side has closed.
inline bool CopyOnce(int from, int to) {
    char buffer[4096];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    ssize_t sent = 0;
    while (sent < got) {
        const ssize_t done = write(to, buffer + sent, static_cast<size_t>(got - sent));
        if (done <= 0) {
            return false;
        }
        sent += done;
    }
    return true;
}

inline void RunRelay(Relay& relay) {
    while (!relay.stop) {
        const int sim = ConnectLoopback(relay.simPort);
        const int host = sim >= 0 ? ConnectLoopback(relay.hostPort) : -1;
        if (sim >= 0 && host >= 0) {
            ++relay.connections;
            bool open = true;
            while (open && !relay.stop) {
                pollfd ends[2] = {{sim, POLLIN, 0}, {host, POLLIN, 0}};
                if (poll(ends, 2, 50) <= 0) {
                    continue;
                }
                if (ends[0].revents != 0) {
                    open = CopyOnce(sim, host);
                }
                if (open && ends[1].revents != 0) {
                    open = CopyOnce(host, sim);
                }
            }
        }
        for (const int fd : {sim, host}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The port pbxhost's listening link took, once it says so; 0 if it never does.
inline int HostListeningPort(Process& pbxhost) {
    std::string listening;
    WaitFor([&] {
        const std::string notes = pbxhost.err();
        const size_t at = notes.find("listening on 127.0.0.1:");
        if (at == std::string::npos || notes.find('\n', at) == std::string::npos) {
            return false;
        }
        listening = notes.substr(at, notes.find('\n', at) - at);
        return true;
    });
    return listening.empty() ? 0 : std::atoi(listening.substr(listening.rfind(':') + 1).c_str());
}

// Connects pbxsim at simPort to pbxhost's listening link once pbxhost says
// where it listens; false when it never does.
inline bool StartRelay(Relay& relay, int simPort, Process& pbxhost) {
    relay.simPort = simPort;
    relay.hostPort = HostListeningPort(pbxhost);
    if (relay.hostPort <= 0) {
        return false;
    }
    relay.thread = std::thread(RunRelay, std::ref(relay));
    return true;
}

}  // namespace hosttest
