/*
 * Connects one simulator to a TCP client, a pseudo-terminal or standard input and output. Each
 * serving function sets up its descriptors, calls ResetConnection and hands over to Pump, which
 * carries bytes both ways in a single thread until something ends the link. Transmit supplies
 * output and Receive takes input, both on the MonotonicMs time scale, and poll sleeps until a
 * descriptor is ready or the next output is due. The TCP loop can go on to another client after
 * Pump returns, while the other two then finish.
 */
#include "sim/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace pbxsim {

namespace {

// A volatile sig_atomic_t is the kind of object a signal handler may write, so RequestStop does no
// more than set it and the loops look at it between waits.
volatile std::sig_atomic_t stopRequested = 0;

// Longest sleep in poll, so a stop request is seen soon even if its signal
// arrived just before poll was entered.
constexpr int kLongestWaitMs = 200;
constexpr size_t kChunk = 4096;

// The monotonic clock does not jump when the system time is set, which would otherwise stall or
// rush the pacing. The due times are on this scale, so the times passed to the simulator must come
// from here.
int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SetNonBlocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void PrintEvents(Simulator& simulator, const ServeSettings& settings) {
    // The events are taken even when not verbose, which empties the simulator's list; otherwise it
    // would grow throughout a long run.
    for (const std::string& event : TakeEvents(simulator)) {
        if (settings.verbose) {
            std::fprintf(stderr, "pbxsim: %s\n", event.c_str());
        }
    }
}

// Tells the caller why Pump ended. Dropped means the simulator hung up on purpose, and Failed
// means that poll itself reported an error.
enum class PumpEnd { Stopped, PeerClosed, Dropped, Finished, Failed };

struct Link {
    int inputFd = -1;
    int outputFd = -1;
    bool inputIsStream = true;  // end of input means the peer has gone
};

// Time poll may sleep. With output pending, POLLOUT ends the wait early, so the longest one will
// do. Otherwise it follows the next due time: 35 ms ahead gives 35, 5000 ms ahead gives 200, and a
// time already past gives 0.
int WaitMs(Simulator& simulator, bool outputPending, int64_t nowMs) {
    if (outputPending) {
        return kLongestWaitMs;
    }
    const int64_t due = NextDueMs(simulator, nowMs);
    if (due == kNothingDue) {
        return kLongestWaitMs;
    }
    const int64_t wait = due - nowMs;
    return wait <= 0 ? 0 : (wait > kLongestWaitMs ? kLongestWaitMs : static_cast<int>(wait));
}

// Reads what the peer sent; false when the peer has gone.
bool ReadInput(Simulator& simulator, const Link& link, bool& inputOpen) {
    uint8_t buffer[kChunk];
    const ssize_t got = read(link.inputFd, buffer, sizeof buffer);
    if (got > 0) {
        Receive(simulator, buffer, static_cast<size_t>(got), MonotonicMs());
        return true;
    }
    // Nothing to read just now, or a signal cut in; neither says anything about the peer.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    // End of input or a real read error. Clearing inputOpen keeps Pump from polling a descriptor
    // that would report ready again and again; where the input is no stream, sending goes on.
    inputOpen = false;
    return !link.inputIsStream;
}

// Writes what is pending, and into the capture what the peer took; false
// when the peer has gone. The capture is flushed at once: a command port
// sends a few bytes at a time, which would otherwise wait in the buffer
// until pbxsim ends, and be lost if it is killed.
bool WriteOutput(const Link& link, std::vector<uint8_t>& pending, size_t& offset, std::FILE* capture) {
    const ssize_t written = write(link.outputFd, pending.data() + offset, pending.size() - offset);
    if (written < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    if (capture != nullptr) {
        std::fwrite(pending.data() + offset, 1, static_cast<size_t>(written), capture);
        std::fflush(capture);
    }
    // The peer may take only part of the bytes. The rest stays in pending from offset on, and Pump
    // fetches no more until pending is empty.
    offset += static_cast<size_t>(written);
    if (offset == pending.size()) {
        pending.clear();
        offset = 0;
    }
    return true;
}

// Moves bytes until a PumpEnd reason arises. A chunk is written out in full before the next is
// fetched, so a slow peer holds the simulator back instead of making a buffer grow.
PumpEnd Pump(Simulator& simulator, const Link& link, const ServeSettings& settings, bool endWhenDone) {
    std::vector<uint8_t> pending;
    size_t offset = 0;
    bool inputOpen = true;
    while (!stopRequested) {
        const int64_t now = MonotonicMs();
        if (pending.empty()) {
            pending.resize(kChunk);
            // Shrinks the buffer to what Transmit filled, so an empty vector means that nothing is
            // due yet.
            pending.resize(Transmit(simulator, pending.data(), kChunk, now));
        }
        PrintEvents(simulator, settings);
        // The simulator marks the drop as soon as it has handed over the last bytes, so they must
        // be written before the link is closed. The finished test waits for the same reason.
        if (pending.empty() && IsDropped(simulator)) {
            return PumpEnd::Dropped;
        }
        if (pending.empty() && endWhenDone && IsFinished(simulator)) {
            return PumpEnd::Finished;
        }
        if (!inputOpen && pending.empty() && NextDueMs(simulator, now) == kNothingDue) {
            return PumpEnd::PeerClosed;  // stdin closed and nothing more to say
        }
        pollfd fds[2]{};
        nfds_t count = 0;
        if (inputOpen) {
            fds[count++] = {link.inputFd, POLLIN, 0};
        }
        if (!pending.empty()) {
            // One descriptor used both ways gets a single entry asking for both events. Separate
            // descriptors, or an input already closed, need an entry for output.
            if (count == 1 && link.inputFd == link.outputFd) {
                fds[0].events |= POLLOUT;
            } else {
                fds[count++] = {link.outputFd, POLLOUT, 0};
            }
        }
        // With input closed and nothing pending, count is 0 and poll serves as a plain sleep until
        // the next due time.
        const int ready = poll(fds, count, WaitMs(simulator, !pending.empty(), now));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PumpEnd::Failed;
        }
        for (nfds_t index = 0; index < count; ++index) {
            const short events = fds[index].revents;
            // A hangup is read as well, since bytes sent before it may still be waiting; the read
            // then finds the end by itself.
            if ((events & (POLLIN | POLLHUP | POLLERR)) && fds[index].fd == link.inputFd && inputOpen) {
                if (!ReadInput(simulator, link, inputOpen)) {
                    return PumpEnd::PeerClosed;
                }
            }
            if ((events & POLLOUT) && fds[index].fd == link.outputFd && !pending.empty()) {
                if (!WriteOutput(link, pending, offset, settings.capture)) {
                    return PumpEnd::PeerClosed;
                }
            } else if ((events & (POLLERR | POLLHUP)) && fds[index].fd == link.outputFd &&
                       link.outputFd != link.inputFd) {
                // With a separate output descriptor no read would notice that its reader has gone,
                // so the error event has to end the link.
                return PumpEnd::PeerClosed;
            }
        }
    }
    return PumpEnd::Stopped;
}

void PrintTable(Simulator& simulator, const ServeSettings& settings, std::FILE* stream) {
    if (settings.printTable) {
        std::fprintf(stream, "category table:\n%s", FormatCategoryTable(simulator).c_str());
        std::fflush(stream);
    }
}

}  // namespace

void RequestStop() { stopRequested = 1; }

bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port, std::string& error) {
    const size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
        error = "'" + host + "' is not an IPv4 address";
        return false;
    }
    char* end = nullptr;
    const long value = std::strtol(portText.c_str(), &end, 10);
    // strtol gives 0 for an empty string without leaving a stray character, so that case needs its
    // own test. In "80x" the end pointer stops at the x.
    if (portText.empty() || *end != '\0' || value < 0 || value > 65535) {
        error = "'" + portText + "' is not a port from 0 to 65535";
        return false;
    }
    address = host;
    port = static_cast<uint16_t>(value);
    return true;
}

int ServeTcp(Simulator& simulator, const std::string& address, uint16_t port, const ServeSettings& settings) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("pbxsim: socket");
        return 1;
    }
    const int yes = 1;
    // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, 4) != 0) {
        std::fprintf(stderr, "pbxsim: cannot listen on %s:%u: %s\n", address.c_str(), port, std::strerror(errno));
        close(listener);
        return 1;
    }
    socklen_t length = sizeof local;
    // Port 0 lets the system choose, so the real port is read back and printed. The flush matters
    // when the output is a pipe, where a waiting program would otherwise not see the line.
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    std::printf("listening %s:%u\n", address.c_str(), static_cast<unsigned>(ntohs(local.sin_port)));
    std::fflush(stdout);

    bool finished = false;
    while (!stopRequested && !finished) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, kLongestWaitMs) <= 0) {
            continue;
        }
        // The client may have gone since poll reported it. The listener is non-blocking, so
        // accept4 then fails and the loop waits on.
        const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        if (settings.verbose) {
            std::fprintf(stderr, "pbxsim: connection accepted\n");
        }
        // Clears the dropped mark of the previous connection, without which Pump would return at
        // once.
        ResetConnection(simulator, MonotonicMs());
        const Link link{client, client, true};
        const PumpEnd end = Pump(simulator, link, settings, settings.exitWhenDone);
        close(client);
        if (settings.verbose) {
            std::fprintf(stderr, "pbxsim: connection closed\n");
        }
        // After a drop or a closed peer the next client is served, unless once is set.
        finished = settings.once || end == PumpEnd::Finished || end == PumpEnd::Failed;
    }
    close(listener);
    PrintTable(simulator, settings, stdout);
    return 0;
}

int ServePty(Simulator& simulator, const ServeSettings& settings) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pbxsim: pseudo-terminal");
        return 1;
    }
    const char* slavePath = ptsname(master);
    // Holding the slave open keeps the terminal alive while a host closes
    // and reopens it, and lets us switch it to raw bytes before any host
    // sees it.
    const int slave = slavePath != nullptr ? open(slavePath, O_RDWR | O_NOCTTY) : -1;
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        std::perror("pbxsim: pseudo-terminal");
        close(master);
        return 1;
    }
    // Without raw mode the terminal would echo input, translate line ends and act on control bytes
    // such as 0x03, so the bytes would not arrive as sent.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    SetNonBlocking(master);
    std::printf("pty %s\n", slavePath);
    std::fflush(stdout);

    ResetConnection(simulator, MonotonicMs());
    const Link link{master, master, false};
    const PumpEnd end = Pump(simulator, link, settings, settings.exitWhenDone);
    if (end == PumpEnd::Dropped && settings.verbose) {
        std::fprintf(stderr, "pbxsim: hanging up the pseudo-terminal\n");
    }
    close(slave);
    close(master);
    PrintTable(simulator, settings, stdout);
    return 0;
}

int ServeStdio(Simulator& simulator, const ServeSettings& settings) {
    // The descriptors may be shared with a shell's terminal; give them back
    // as they were.
    const int inputFlags = fcntl(STDIN_FILENO, F_GETFL);
    // Both sets of flags are read before either is changed. The two descriptors can share one open
    // terminal, and reading later would save O_NONBLOCK as if it had been there before.
    const int outputFlags = fcntl(STDOUT_FILENO, F_GETFL);
    SetNonBlocking(STDIN_FILENO);
    SetNonBlocking(STDOUT_FILENO);
    ResetConnection(simulator, MonotonicMs());
    const Link link{STDIN_FILENO, STDOUT_FILENO, false};
    // Ends after a finished run whatever exitWhenDone says. The link is not marked as a stream, so
    // records still go out when standard input is empty or closed.
    Pump(simulator, link, settings, true);
    if (inputFlags >= 0) {
        fcntl(STDIN_FILENO, F_SETFL, inputFlags);
    }
    if (outputFlags >= 0) {
        fcntl(STDOUT_FILENO, F_SETFL, outputFlags);
    }
    // Standard output carries the simulator's bytes here, so the table goes to standard error.
    PrintTable(simulator, settings, stderr);
    return 0;
}

}  // namespace pbxsim
