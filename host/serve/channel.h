// A client connection's bytes, plain or through TLS (OpenSSL), on a
// non-blocking socket: every wait ends at a deadline or at once when the
// stop descriptor becomes readable, so no client holds a worker longer
// than its deadline and a stop ends every connection at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/types.h>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace pbxhost {

using ChannelClock = std::chrono::steady_clock;

// The server's TLS: a certificate with its chain and its key, read once.
// Null when serving plain HTTP.
SSL_CTX* MakeTlsContext(const std::string& certificatePath, const std::string& keyPath, std::string& error);
void FreeTlsContext(SSL_CTX* context);

class Channel {
public:
    // `tls` null: plain. The socket is made non-blocking; it stays the caller's to close.
    Channel(int socket, SSL_CTX* tls, int stopDescriptor);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The TLS handshake (nothing for plain); false when it fails or the deadline passes.
    bool Handshake(ChannelClock::time_point deadline);
    // Waits until bytes can be read; false at the deadline, a stop or a failure.
    bool WaitReadable(ChannelClock::time_point deadline);
    // Up to `size` bytes: their count, 0 when the client closed, -1 at the
    // deadline, a stop or a failure.
    ssize_t Read(char* bytes, size_t size, ChannelClock::time_point deadline);
    // All `size` bytes, or -1 at the deadline, a stop or a failure.
    ssize_t Write(const char* bytes, size_t size, ChannelClock::time_point deadline);
    // Ends TLS politely, without waiting long.
    void Finish();

    int socket() const { return socket_; }
    bool secure() const { return ssl_ != nullptr; }

private:
    // Waits for `events` (POLLIN, POLLOUT); false at the deadline or a stop.
    bool Wait(short events, ChannelClock::time_point deadline) const;

    int socket_;
    int stop_;
    SSL* ssl_ = nullptr;
    bool failed_ = false;
};

}  // namespace pbxhost
