// Opening the exchange's command port before every command: link check,
// wake-up, prompt, and the host's two login texts. Nothing stays open
// between commands and nothing is sent to close the port.
#pragma once

#include <pbxdrv/driver.h>

#include <cstdint>

namespace pbxdrv {

// No reading phase of command mode takes more than this many bytes, so an
// exchange that never stops talking cannot hold command mode forever.
inline constexpr int kReadingPhaseByteLimit = 16384;

// The bytes command mode reads as text: 0x20 to 0x7F, DEL included.
inline bool IsPrintableByte(uint8_t byte) { return byte >= 0x20 && byte <= 0x7F; }

// How a step of talking to the command port ended.
enum class PortResult {
    Ready = 0,       // the step is done: bytes sent, line alive, prompt seen
    NotReady = 1,    // the exchange is not ready, already logged; the caller carries on
    LinkFailed = -1  // READ_ABORT or a link error; command mode ends
};

// Reads and discards whatever the exchange has pending, at most
// kReadingPhaseByteLimit bytes. Returns the code that ended the drain;
// reaching the limit counts as falling silent (READ_TIMEOUT). Sets
// *anyByteArrived when a byte came, unless anyByteArrived is null.
int DrainPendingOutput(const DriverContext& context, bool* anyByteArrived);

// Writes `count` bytes one per WriteBytes call; with EchoOn, reads one echo
// after each (not compared). Ready, or LinkFailed when an echo read met
// READ_ABORT.
PortResult SendEchoed(const DriverContext& context, const char* bytes, int count);

// Sends CR the same way: Ready or LinkFailed.
PortResult SendCarriageReturn(const DriverContext& context);

// Drains what the exchange has pending, then (unless it echoes and sent
// something) probes with 'S' up to ten times. Ready: the line is alive;
// NotReady: not active (logged); LinkFailed: READ_ABORT, or a link error
// while draining.
PortResult CheckLine(const DriverContext& context);

// Waits for the prompt '<'. Ready: prompt seen; NotReady: the exchange does
// not accept commands (logged); LinkFailed: READ_ABORT.
PortResult WaitForPrompt(const DriverContext& context);

// The whole opening: up to three wake-up attempts, then the login texts.
// Ready: the exchange has just sent its prompt; NotReady: not ready (logged
// by the step that failed); LinkFailed: the link failed.
PortResult OpenCommandPort(const DriverContext& context);

}  // namespace pbxdrv
