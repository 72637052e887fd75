// The byte link to the exchange. Every kind of link is one backend: a small
// table of functions over its own state, chosen by the link's text.
//
//   serial:DEVICE[,BAUD[,8N1[,rtscts|xonxoff]]]   a serial port
//   tcp:HOST:PORT                                 connect to the exchange
//   listen:ADDR:PORT                              the exchange connects in
//   file:PATH                                     replay a capture
//   sim[:OPTIONS]                                 the built-in simulated exchange
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pbxhost {

enum class LinkKind { Serial, Tcp, Listen, File, Sim };
enum class FlowControl { None, RtsCts, XonXoff };
enum class Parity { None, Even, Odd };

struct LinkTarget {
    LinkKind kind = LinkKind::Sim;
    std::string text;       // as the user wrote it, for messages
    std::string path;       // serial device or capture file
    int baud = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    int stopBits = 1;
    FlowControl flow = FlowControl::None;
    std::string host;       // tcp: where to connect; listen: where to bind
    int port = 0;           // listen: 0 picks a free port
    std::string simOptions; // pbxsim's "key=value,..." text
    bool simFramed = false; // those options make the simulator send frames
};

// The serial rates from 300 to 115200 that terminals know (300, 600, 1200,
// 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200).
bool IsSupportedBaudRate(int baud);

// False with a message when the text names no link this program knows.
bool ParseLinkTarget(const std::string& text, LinkTarget& target, std::string& error);

// Checks the built-in simulator's "key=value,..." options; `framed` tells
// whether the simulated exchange would wrap its records in frames. False
// with a message for an unknown option or value, or when this pbxhost was
// built without the simulator.
bool CheckSimOptions(const std::string& options, bool& framed, std::string& error);

// What one read of one byte came to.
enum class ReadOutcome {
    Byte,     // the byte is stored
    TimedOut, // nothing within the time-out
    Error,    // a fault that may pass; the link stays open
    Lost,     // the peer or the device is gone; open again to go on
    Ended,    // the link has nothing more to give and never will (end of a replay)
    Stopped,  // a stop was asked while waiting
};

struct Link;

struct LinkBackend {
    // Sets up the link (connects, opens the device, ...). False with a message.
    bool (*open)(Link& link, std::string& error);
    // Waits at most timeoutMs for one byte, or less when a stop is asked.
    ReadOutcome (*readByte)(Link& link, uint8_t& byte, int timeoutMs);
    // Sends all bytes; false when the link failed while sending.
    bool (*write)(Link& link, const uint8_t* bytes, size_t count);
    // Ends the current connection; open may be called again afterwards.
    void (*close)(Link& link);
    // Frees what outlives a connection (a listening socket, the simulator).
    void (*destroy)(Link& link);
    // Share of the link read so far, 0 to 1; negative when it has no end.
    double (*progress)(const Link& link);
};

struct Link {
    const LinkBackend* backend = nullptr;
    LinkTarget target;
    void* state = nullptr; // the backend's own
    int stopFd = -1;       // readable once a stop is asked; every wait watches it
};

extern const LinkBackend kSerialBackend;
extern const LinkBackend kTcpBackend;
extern const LinkBackend kListenBackend;
extern const LinkBackend kFileBackend;
extern const LinkBackend kSimBackend;

// Prepares `link` for `target` (nothing is opened yet).
void PrepareLink(Link& link, const LinkTarget& target, int stopFd);

// Waits until `fd` is readable, a stop is asked or timeoutMs pass. True
// when `fd` is readable, with its poll events in `events` (unless null);
// otherwise `outcome` says why not (TimedOut, Stopped, or Error when poll failed).
bool WaitForReadable(int fd, int stopFd, int timeoutMs, short* events, ReadOutcome& outcome);

}  // namespace pbxhost
