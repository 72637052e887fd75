// serial:DEVICE[,BAUD[,8N1[,rtscts|xonxoff]]]: the exchange's own serial port.
// libserialport sets the line up; waiting uses the port's descriptor so that
// a stop cuts a read short like on every other link.
#include <cerrno>
#include <libserialport.h>
#include <poll.h>

#include "host/link.h"

namespace pbxhost {

namespace {

// The port is owned here and released by Close. The descriptor belongs to the port, is used only
// for waiting, and must not be closed separately.
struct SerialState {
    sp_port* port = nullptr;
    int fd = -1;
};

SerialState& StateOf(Link& link) {
    if (link.state == nullptr) {
        link.state = new SerialState;
    }
    return *static_cast<SerialState*>(link.state);
}

// The library allocates the message, so it is copied before being freed. Call this before any
// cleanup, which could replace the last error.
std::string LastError() {
    char* text = sp_last_error_message();
    std::string message = text != nullptr ? text : "unknown error";
    sp_free_error_message(text);
    return message;
}

sp_parity ParityOf(Parity parity) {
    switch (parity) {
        case Parity::Even: return SP_PARITY_EVEN;
        case Parity::Odd: return SP_PARITY_ODD;
        case Parity::None: break;
    }
    return SP_PARITY_NONE;
}

sp_flowcontrol FlowOf(FlowControl flow) {
    switch (flow) {
        case FlowControl::RtsCts: return SP_FLOWCONTROL_RTSCTS;
        case FlowControl::XonXoff: return SP_FLOWCONTROL_XONXOFF;
        case FlowControl::None: break;
    }
    return SP_FLOWCONTROL_NONE;
}

// Stops at the first setting that fails, leaving the later ones unapplied. Open then closes the
// port, so a half-configured line is not used.
bool Configure(sp_port* port, const LinkSpec& spec) {
    return sp_set_baudrate(port, spec.baud) == SP_OK && sp_set_bits(port, spec.dataBits) == SP_OK &&
           sp_set_parity(port, ParityOf(spec.parity)) == SP_OK &&
           sp_set_stopbits(port, spec.stopBits) == SP_OK && sp_set_flowcontrol(port, FlowOf(spec.flow)) == SP_OK;
}

void Close(Link& link) {
    SerialState& state = StateOf(link);
    if (state.port != nullptr) {
        // The port is closed before its structure is freed, as sp_close still needs it. Clearing
        // the pointer makes a repeated Close harmless.
        sp_close(state.port);
        sp_free_port(state.port);
        state.port = nullptr;
        state.fd = -1;
    }
}

bool Open(Link& link, std::string& error) {
    SerialState& state = StateOf(link);
    const std::string& device = link.spec.path;
    if (sp_get_port_by_name(device.c_str(), &state.port) != SP_OK) {
        error = "cannot find serial port " + device + ": " + LastError();
        state.port = nullptr;
        return false;
    }
    if (sp_open(state.port, SP_MODE_READ_WRITE) != SP_OK) {
        error = "cannot open serial port " + device + ": " + LastError();
        // The port was found but not opened, so it is only freed. From the next step on, Close
        // does both.
        sp_free_port(state.port);
        state.port = nullptr;
        return false;
    }
    if (!Configure(state.port, link.spec)) {
        error = "cannot set up serial port " + device + ": " + LastError();
        Close(link);
        return false;
    }
    // Fetched last, once the port is open, because ReadByte needs the descriptor to wait on the
    // line and the stop together.
    if (sp_get_port_handle(state.port, &state.fd) != SP_OK) {
        error = "serial port " + device + " has no descriptor";
        Close(link);
        return false;
    }
    return true;
}

ReadOutcome ReadByte(Link& link, uint8_t& byte, int timeoutMs) {
    SerialState& state = StateOf(link);
    if (state.port == nullptr) {
        return ReadOutcome::Lost;
    }
    short events = 0;
    const int ready = WaitReadable(state.fd, link.stopFd, timeoutMs, &events);
    // WaitReadable answers 2 for a stop, 0 for a timeout and a negative value for an error; what
    // remains means the port has something to report.
    if (ready == 2) {
        return ReadOutcome::Stopped;
    }
    if (ready == 0) {
        return ReadOutcome::TimedOut;
    }
    if (ready < 0) {
        return ReadOutcome::Error;
    }
    const sp_return got = sp_nonblocking_read(state.port, &byte, 1);
    if (got == 1) {
        return ReadOutcome::Byte;
    }
    // Readable with nothing to read, or a hang-up: the device or its far end is gone.
    if (got == 0 && (events & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
        // A wake-up with no byte and no hang-up flag is taken as a quiet line, so the link stays
        // up and the caller can read again.
        return ReadOutcome::TimedOut;
    }
    // Reached on a read error, or when no byte came and the poll flagged a hang-up or error. A
    // byte that did arrive was returned above, even if a hang-up came with it.
    return ReadOutcome::Lost;
}

bool Write(Link& link, const uint8_t* bytes, size_t count) {
    SerialState& state = StateOf(link);
    if (state.port == nullptr) {
        return false;
    }
    // The exchange reads slowly; a second per call is far more than any byte needs.
    const sp_return sent = sp_blocking_write(state.port, bytes, count, 1000);
    // On timeout the library returns how many bytes it wrote, so a short count is a failure even
    // though part of the data has gone out. Sending the whole buffer again would repeat that part.
    return sent == static_cast<sp_return>(count);
}

void Destroy(Link& link) {
    Close(link);
    // Close runs first because it still needs the state to release the port. Close also creates a
    // state if there was none, so there is always one to delete here.
    delete static_cast<SerialState*>(link.state);
    link.state = nullptr;
}

double Progress(const Link&) { return -1.0; }

}  // namespace

const LinkBackend kSerialBackend = {Open, ReadByte, Write, Close, Destroy, Progress};

}  // namespace pbxhost
