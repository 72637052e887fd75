// serial:DEVICE[,BAUD[,8N1[,rtscts|xonxoff]]]: the exchange's own serial port.
// The line is set up with termios directly, so any terminal device works:
// a built-in port, a USB adapter, or a pseudo-terminal standing in for the
// exchange. Waiting uses the descriptor, so a stop cuts a read short like on
// every other link.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "host/link/link.h"
#include "host/link/link_state.h"

namespace pbxhost {

namespace {

struct SerialState {
    int fd = -1;
};

// B0 for a rate termios has no constant for.
speed_t BaudConstant(int baud) {
    switch (baud) {
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 1800:
        return B1800;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        break;
    }
    return B0;
}

tcflag_t CharacterSize(int dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        break;
    }
    return CS8;
}

// Raw bytes in both directions, in the frame format and flow control asked for.
bool Configure(int fd, const LinkTarget& target, std::string& reason) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    cfmakeraw(&line);
    const speed_t speed = BaudConstant(target.baud);
    if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) {
        reason = "baud rate " + std::to_string(target.baud) + " not supported";
        return false;
    }
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    line.c_cflag |= CharacterSize(target.dataBits) | CLOCAL | CREAD;
    if (target.parity != Parity::None) {
        line.c_cflag |= PARENB | (target.parity == Parity::Odd ? PARODD : 0);
    }
    if (target.stopBits == 2) {
        line.c_cflag |= CSTOPB;
    }
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (target.flow == FlowControl::RtsCts) {
        line.c_cflag |= CRTSCTS;
    } else if (target.flow == FlowControl::XonXoff) {
        line.c_iflag |= IXON | IXOFF;
    }
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

void Close(Link& link) {
    SerialState& state = StateOf<SerialState>(link);
    if (state.fd >= 0) {
        close(state.fd);
        state.fd = -1;
    }
}

// A device that is not there (yet), busy or not ready may be plugged in,
// freed or given its rights later; anything else it says is for good.
OpenOutcome Open(Link& link, std::string& error) {
    SerialState& state = StateOf<SerialState>(link);
    const std::string& device = link.target.path;
    // Non-blocking, so that opening never waits for a carrier.
    state.fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (state.fd < 0) {
        const int failure = errno;
        error = "cannot open serial port " + device + ": " + std::strerror(failure);
        const bool forGood = failure == ENOTDIR || failure == EISDIR || failure == ELOOP || failure == ENAMETOOLONG;
        return forGood ? OpenOutcome::Refused : OpenOutcome::Down;
    }
    std::string reason;
    if (!isatty(state.fd)) {
        reason = "not a terminal device";
    }
    if (!reason.empty() || !Configure(state.fd, link.target, reason)) {
        error = "cannot set up serial port " + device + ": " + reason;
        Close(link);
        return OpenOutcome::Refused;
    }
    return OpenOutcome::Opened;
}

ReadOutcome Read(Link& link, uint8_t* bytes, size_t capacity, size_t& got, int timeoutMs) {
    SerialState& state = StateOf<SerialState>(link);
    got = 0;
    if (state.fd < 0) {
        return ReadOutcome::Lost;
    }
    short events = 0;
    ReadOutcome waited = ReadOutcome::TimedOut;
    if (!WaitForReadable(state.fd, link.stopFd, timeoutMs, &events, waited)) {
        return waited;
    }
    const ssize_t received = read(state.fd, bytes, capacity);
    if (received > 0) {
        got = static_cast<size_t>(received);
        return ReadOutcome::Byte;
    }
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) {
        return ReadOutcome::TimedOut;
    }
    // Readable with nothing to read, or a hang-up: the device or its far end is gone.
    if (received == 0 && (events & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
        return ReadOutcome::TimedOut;
    }
    return ReadOutcome::Lost;
}

bool Write(Link& link, const uint8_t* bytes, size_t count) {
    SerialState& state = StateOf<SerialState>(link);
    size_t sent = 0;
    while (state.fd >= 0 && sent < count) {
        const ssize_t done = write(state.fd, bytes + sent, count - sent);
        if (done > 0) {
            sent += static_cast<size_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && errno != EAGAIN) {
            return false;
        }
        // Flow control may hold the line; a stop must not wait for it.
        short events = 0;
        ReadOutcome waited = ReadOutcome::TimedOut;
        if (!WaitForWritable(state.fd, link.stopFd, kWriteTimeoutMs, &events, waited) ||
            (events & (POLLERR | POLLHUP)) != 0) {
            return false;
        }
    }
    return sent == count;
}

double Progress(const Link&) { return -1.0; }

}  // namespace

bool IsSupportedBaudRate(int baud) { return BaudConstant(baud) != B0; }

const LinkBackend kSerialBackend = {Open, Read, Write, Close, Close, Progress};

}  // namespace pbxhost
