// pbxsim's links: loopback TCP, a pseudo-terminal, or standard input and
// output.  Each moves bytes between one simulator and one peer with poll().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/simulator.h"

namespace pbxsim {

struct ServeSettings {
    bool verbose = false;          // events to standard error
    bool once = false;             // TCP: serve one connection, then end
    bool exitWhenDone = false;     // end once a counted run has been sent
    bool printTable = false;       // category table at the end
    std::FILE* capture = nullptr;  // every byte written to the peer, in order
};

// Asks the serving loops to end; safe to call from a signal handler.
void RequestStop();

// Each returns the program's exit code: 0 after a stop request or a
// normal end, 1 when the link could not be set up.
int ServeTcp(Simulator& simulator, const std::string& address, uint16_t port, const ServeSettings& settings);
int ServePty(Simulator& simulator, const ServeSettings& settings);
int ServeStdio(Simulator& simulator, const ServeSettings& settings);

// Splits "ADDRESS:PORT" (or a bare port, meaning 127.0.0.1) into a dotted
// IPv4 address and a port.  "localhost" becomes 127.0.0.1.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port, std::string& error);

}  // namespace pbxsim
