/*
 * Carries bytes over a connected socket, plain or under TLS, so that no operation outlasts its
 * deadline or a signal to stop. The socket is non-blocking: each operation tries first, and on
 * finding nothing to do sleeps in Wait, which polls the socket and the stop descriptor together. A
 * TLS channel needs Handshake before it is read or written, and Finish before it is dropped. A
 * failure is remembered, and later reads and writes then return -1 at once.
 */
#include "host/serve/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace pbxhost {

namespace {

// Rounded up, so that a wait that ends has reached its deadline.
int MillisecondsUntil(ChannelClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ChannelClock::now()).count();
    // A deadline already past gives 0, which makes poll look once without sleeping; a negative
    // number would make it wait without end.
    if (left <= 0) {
        return 0;
    }
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// What a TLS call that could not go on waits for: POLLIN, POLLOUT, or 0
// (nothing: it failed).
short WaitFor(int reason) {
    if (reason == SSL_ERROR_WANT_READ) return static_cast<short>(POLLIN);
    if (reason == SSL_ERROR_WANT_WRITE) return static_cast<short>(POLLOUT);
    return 0;
}

// Takes the oldest error in OpenSSL's queue and empties the rest, so that leftovers do not show up
// in the report of a later call.
std::string OpenSslError() {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return text;
}

}  // namespace

// The caller owns the context returned and gives it back through FreeTlsContext. On null, error
// says which file was at fault.
SSL_CTX* MakeTlsContext(const std::string& certificatePath, const std::string& keyPath, std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        error = "cannot set up TLS: " + OpenSslError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str()) != 1) {
        error = "cannot read the TLS certificate " + certificatePath + ": " + OpenSslError();
    } else if (SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot read the TLS key " + keyPath + ": " + OpenSslError();
    } else if (SSL_CTX_check_private_key(context) != 1) {
        error = "the TLS key " + keyPath + " does not belong to the certificate " + certificatePath;
    } else {
        return context;
    }
    SSL_CTX_free(context);
    return nullptr;
}

void FreeTlsContext(SSL_CTX* context) { SSL_CTX_free(context); }

// A constructor cannot return an error, so a failed TLS setup is noted in failed_. Without that, a
// null ssl_ would pass for a plain connection and the bytes would go out unencrypted.
Channel::Channel(int socket, SSL_CTX* tls, int stopDescriptor) : socket_(socket), stop_(stopDescriptor) {
    const int flags = fcntl(socket_, F_GETFL, 0);
    fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
    if (tls != nullptr) {
        ssl_ = SSL_new(tls);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_) != 1) {
            failed_ = true;
        }
    }
}

// SSL_free accepts null, as on a plain channel. The socket is not closed here and stays with
// whoever opened it.
Channel::~Channel() { SSL_free(ssl_); }

bool Channel::Wait(short events, ChannelClock::time_point deadline) const {
    for (;;) {
        pollfd waits[2] = {{socket_, events, 0}, {stop_, POLLIN, 0}};
        const int ready = poll(waits, stop_ >= 0 ? 2 : 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Stopping wins even if the socket is ready too. The descriptor is only polled, not read,
        // so it stays readable for other waits.
        if (ready <= 0 || (stop_ >= 0 && (waits[1].revents & POLLIN) != 0)) {
            return false;
        }
        // Errors and hang-ups count as ready as well; the next call on the socket then reports
        // what happened.
        return waits[0].revents != 0;
    }
}

bool Channel::Handshake(ChannelClock::time_point deadline) {
    if (ssl_ == nullptr) {
        return !failed_;
    }
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // pass for a failure of this call.
        ERR_clear_error();
        const int done = SSL_accept(ssl_);
        if (done == 1) {
            return true;
        }
        const int reason = SSL_get_error(ssl_, done);
        const short events = WaitFor(reason);
        if (events == 0 || !Wait(events, deadline)) {
            failed_ = true;
            return false;
        }
    }
}

bool Channel::WaitReadable(ChannelClock::time_point deadline) {
    if (failed_) {
        return false;
    }
    // Bytes already decrypted sit in OpenSSL's buffer, where poll cannot see them; waiting on the
    // socket could then last until the deadline.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
        return true;
    }
    return Wait(POLLIN, deadline);
}

// Returns the bytes read, 0 when the other side has closed, or -1. Running out of time gives -1
// without setting failed_, so the channel can still be read or written afterwards.
ssize_t Channel::Read(char* bytes, size_t size, ChannelClock::time_point deadline) {
    if (failed_) {
        return -1;
    }
    for (;;) {
        if (ssl_ == nullptr) {
            const ssize_t got = recv(socket_, bytes, size, 0);
            if (got >= 0) {
                return got;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                failed_ = true;
                return -1;
            }
            if (errno != EINTR && !Wait(POLLIN, deadline)) {
                return -1;
            }
            continue;
        }
        ERR_clear_error();
        const int got = SSL_read(ssl_, bytes, size > 1 << 30 ? 1 << 30 : static_cast<int>(size));
        if (got > 0) {
            return got;
        }
        const int reason = SSL_get_error(ssl_, got);
        if (reason == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        // A TLS read may have to wait until the socket can be written, so the direction comes from
        // OpenSSL and is not assumed.
        const short events = WaitFor(reason);
        if (events == 0) {
            failed_ = true;
            return -1;
        }
        if (!Wait(events, deadline)) {
            return -1;
        }
    }
}

// Returns the full size or -1, with no partial count in between.
ssize_t Channel::Write(const char* bytes, size_t size, ChannelClock::time_point deadline) {
    size_t sent = 0;
    while (!failed_ && sent < size) {
        const size_t piece = size - sent > 1 << 30 ? 1 << 30 : size - sent;
        if (ssl_ == nullptr) {
            // MSG_NOSIGNAL turns a closed peer into an error code; otherwise SIGPIPE could end the
            // process.
            const ssize_t put = send(socket_, bytes + sent, piece, MSG_NOSIGNAL);
            if (put >= 0) {
                sent += static_cast<size_t>(put);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            // Half an answer cannot be followed by another: any failure ends the connection.
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLOUT, deadline)) {
                failed_ = true;
                return -1;
            }
            continue;
        }
        ERR_clear_error();
        // After a wait the call is repeated with the same bytes and length, as OpenSSL demands;
        // sent moves only on success.
        const int put = SSL_write(ssl_, bytes + sent, static_cast<int>(piece));
        if (put > 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        const int reason = SSL_get_error(ssl_, put);
        const short events = WaitFor(reason);
        if (events == 0 || !Wait(events, deadline)) {
            failed_ = true;
            return -1;
        }
    }
    return failed_ ? -1 : static_cast<ssize_t>(size);
}

// Sends the closing notice without waiting for the peer's. It is skipped after a failure, when
// OpenSSL forbids SSL_shutdown.
void Channel::Finish() {
    if (ssl_ != nullptr && !failed_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
}

}  // namespace pbxhost
