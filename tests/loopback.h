// Talking to pbxsim over loopback TCP: connecting to a port and reading the
// port from the line pbxsim prints once it listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace testnet {

// A socket connected to 127.0.0.1:port, closed across exec so that programs
// a test starts later do not keep the connection open; -1 when refused.
inline int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port in pbxsim's "listening 127.0.0.1:PORT"; -1 when `line` is not
// that line.
inline int ListeningPort(const std::string& line) {
    if (line.rfind("listening 127.0.0.1:", 0) != 0) {
        return -1;
    }
    return std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

}  // namespace testnet
