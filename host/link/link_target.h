// A link's text and what it names, read before anything is opened so that a
// typo is reported at once:
//
//   serial:DEVICE[,BAUD[,8N1[,rtscts|xonxoff]]]   a serial port
//   tcp:HOST:PORT                                 connect to the exchange
//   listen:ADDR:PORT                              the exchange connects in
//   file:PATH                                     replay a capture
//   sim[:OPTIONS]                                 the built-in simulated exchange
#pragma once

#include <string>

namespace pbxhost {

enum class LinkKind { Serial, Tcp, Listen, File, Sim };
enum class FlowControl { None, RtsCts, XonXoff };
enum class Parity { None, Even, Odd };

struct LinkTarget {
    LinkKind kind = LinkKind::Sim;
    std::string text;  // as the user wrote it, for messages
    std::string path;  // serial device or capture file
    int baud = 9600;
    int dataBits = 8;
    Parity parity = Parity::None;
    int stopBits = 1;
    FlowControl flow = FlowControl::None;
    std::string host;        // tcp: where to connect; listen: where to bind
    int port = 0;            // listen: 0 picks a free port
    std::string simOptions;  // pbxsim's "key=value,..." text
    bool simFramed = false;  // those options make the simulator send frames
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

}  // namespace pbxhost
