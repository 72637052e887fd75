// The byte link to the exchange. Every kind of link (link_target.h) is one
// backend: a small table of functions over its own state, chosen by the
// link's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/link/link_target.h"

namespace pbxhost {

// What one read of one byte came to.
enum class ReadOutcome {
    Byte,      // the byte is stored
    TimedOut,  // nothing within the time-out
    Error,     // a fault that may pass; the link stays open
    Lost,      // the peer or the device is gone; open again to go on
    Ended,     // the link has nothing more to give and never will (end of a replay)
    Stopped,   // a stop was asked while waiting
    Failed,    // the link cannot go on (a replay that cannot be read); Link::failure says why
};

// What opening a link came to.
enum class OpenOutcome {
    Opened,
    Down,     // may work later: nothing listens yet, the device is not there yet
    Refused,  // never will as given: a directory to replay, a device that is no terminal
};

struct Link;

struct LinkBackend {
    // Sets up the link (connects, opens the device, ...); a message when it fails.
    OpenOutcome (*open)(Link& link, std::string& error);
    // Waits at most timeoutMs for bytes, or less when a stop is asked, and
    // reads what has come, up to `capacity`, into `bytes` (`got` of them
    // when it comes to Byte, at least one).
    ReadOutcome (*read)(Link& link, uint8_t* bytes, size_t capacity, size_t& got, int timeoutMs);
    // Sends all bytes; false when the link failed while sending.
    bool (*write)(Link& link, const uint8_t* bytes, size_t count);
    // Ends the current connection; open may be called again afterwards.
    void (*close)(Link& link);
    // Releases what outlives a connection (a listening socket, the
    // simulator); the state's memory itself is freed by DestroyLink.
    void (*destroy)(Link& link);
    // Share of the link read so far, 0 to 1; negative when it has no end.
    double (*progress)(const Link& link);
};

// What one read of the link brought and the driver has not taken yet: the
// link is read a block at a time, and handed on a byte at a time.
struct LinkReadBuffer {
    static constexpr size_t kCapacity = 4096;
    uint8_t bytes[kCapacity];
    size_t next = 0;
    size_t filled = 0;
};

struct Link {
    const LinkBackend* backend = nullptr;
    LinkTarget target;
    void* state = nullptr;                     // the backend's own, made by StateOf (link_state.h)
    void (*freeState)(void* state) = nullptr;  // frees `state`; set with it
    int stopFd = -1;                           // readable once a stop is asked; every wait watches it
    std::string failure;                       // why a read came to Failed
    LinkReadBuffer buffer;
};

// One byte of the link: from what an earlier read brought, else from a
// new read of the backend's, which may bring more.
inline ReadOutcome ReadLinkByte(Link& link, uint8_t& byte, int timeoutMs) {
    LinkReadBuffer& buffer = link.buffer;
    if (buffer.next < buffer.filled) {
        byte = buffer.bytes[buffer.next++];
        return ReadOutcome::Byte;
    }
    size_t got = 0;
    const ReadOutcome outcome = link.backend->read(link, buffer.bytes, LinkReadBuffer::kCapacity, got, timeoutMs);
    if (outcome == ReadOutcome::Byte) {
        buffer.filled = got;
        buffer.next = 1;
        byte = buffer.bytes[0];
    } else {
        buffer.filled = 0;
        buffer.next = 0;
    }
    return outcome;
}
// Forgets what a connection brought that was not taken (before it is
// opened again).
inline void ForgetBufferedBytes(Link& link) {
    link.buffer.next = 0;
    link.buffer.filled = 0;
}

extern const LinkBackend kSerialBackend;
extern const LinkBackend kTcpBackend;
extern const LinkBackend kListenBackend;
extern const LinkBackend kFileBackend;
extern const LinkBackend kSimBackend;

// Prepares `link` for `target` (nothing is opened yet).
void PrepareLink(Link& link, const LinkTarget& target, int stopFd);
// The backend's destroy, then the backend's state freed: the link holds
// nothing afterwards and may be prepared again.
void DestroyLink(Link& link);

// Waits until `fd` is readable, a stop is asked or timeoutMs pass. True
// when `fd` is readable, with its poll events in `events` (unless null);
// otherwise `outcome` says why not (TimedOut, Stopped, or Error when poll failed).
bool WaitForReadable(int fd, int stopFd, int timeoutMs, short* events, ReadOutcome& outcome);
// The same for room to write: true when `fd` takes more bytes or has
// failed (POLLERR or POLLHUP in `events`).
bool WaitForWritable(int fd, int stopFd, int timeoutMs, short* events, ReadOutcome& outcome);

// How long a write may wait for the peer to take bytes before the link
// counts as failed. The exchange reads slowly; a second is far more than
// any byte needs.
inline constexpr int kWriteTimeoutMs = 1000;

}  // namespace pbxhost
