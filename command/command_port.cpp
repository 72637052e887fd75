#include "command/command_port.h"

#include "common/messages.h"
#include "core/host_calls.h"
#include "platform/pbxrt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pbxdrv {
namespace {

constexpr char kPrompt = '<';
constexpr char kLinkProbe = 'S';
constexpr char kCarriageReturn = '\r';
constexpr char kLoginTerminator = ';';
constexpr char kWakeUpSequence[] = {'S', 'S', 'S', 'S', ';'};

constexpr int kMaxLinkProbes = 10;
constexpr int kMaxPromptMisses = 3;
constexpr int kMaxWakeUpAttempts = 3;
constexpr int kWakeUpPauseMilliseconds = 100;

constexpr int kLoginBufferSize = 256;
constexpr int kLoginTextMaximum = 255;

// Login texts are secrets: wipe the buffer so none lingers on the stack.
// The volatile writes keep the compiler from dropping the wipe.
void WipeSecret(char* buffer, size_t size) {
    volatile char* bytes = buffer;
    for (size_t index = 0; index < size; ++index) bytes[index] = 0;
}

// Asks the host for login text `which` and writes it when there is one.
// The buffer is cleared before the host's call and terminated at its last
// byte after it, so a host that writes nothing or fills all 256 bytes
// cannot make the driver send stray memory. True when a text was sent.
//
// The text and its ';' go in one write, and no echo is read for it: an
// echoing exchange's copy arrives ahead of the prompt and passes through
// the prompt wait as printable bytes.
bool SendLoginText(const DriverContext& context, int which) {
    char text[kLoginBufferSize];
    std::memset(text, 0, sizeof text);
    CallGetLoginText(context, which, text, kLoginTextMaximum);
    text[kLoginBufferSize - 1] = 0;
    const size_t length = std::strlen(text);
    if (length > 0) {
        // The ';' takes the terminator's place; the bytes go out with their count.
        text[length] = kLoginTerminator;
        CallWriteBytes(context, text, static_cast<int>(length + 1));
    }
    WipeSecret(text, sizeof text);
    return length > 0;
}

// One wake-up attempt after a good link check. An abort here only ends the
// attempt: the next attempt's link check meets it again if it persists.
PortResult WakeUpAndWaitForPrompt(const DriverContext& context) {
    pbxrt::SleepMilliseconds(kWakeUpPauseMilliseconds);
    PortResult result = SendEchoed(context, kWakeUpSequence, static_cast<int>(sizeof kWakeUpSequence));
    if (result != PortResult::Ready) return result;
    result = SendCarriageReturn(context);
    if (result != PortResult::Ready) return result;
    return WaitForPrompt(context);
}

PortResult LogIn(const DriverContext& context) {
    if (SendLoginText(context, 1)) {
        // A lost link shows in the prompt wait that follows.
        SendCarriageReturn(context);
        PortResult result = WaitForPrompt(context);
        if (result != PortResult::Ready) return result;
    }
    if (!SendLoginText(context, 2)) return PortResult::Ready;
    PortResult result = SendCarriageReturn(context);
    if (result != PortResult::Ready) return result;
    return WaitForPrompt(context);
}

}  // namespace

PortResult SendEchoed(const DriverContext& context, const char* bytes, int count) {
    for (int index = 0; index < count; ++index) {
        // One byte per write, so that an echoing exchange's copy of each byte
        // can be taken back before the next one goes out.
        CallWriteBytes(context, bytes + index, 1);
        if (ReadSetting(context.EchoOn) == 0) continue;
        uint8_t echo = 0;
        if (CallReadByte(context, &echo) == READ_ABORT) return PortResult::LinkFailed;
    }
    return PortResult::Ready;
}

PortResult SendCarriageReturn(const DriverContext& context) { return SendEchoed(context, &kCarriageReturn, 1); }

int DrainPendingOutput(const DriverContext& context, bool* anyByteArrived) {
    for (int received = 0; received < kReadingPhaseByteLimit; ++received) {
        uint8_t byte = 0;
        int code = CallReadByte(context, &byte);
        if (code != READ_OK) return code;
        if (anyByteArrived != nullptr) *anyByteArrived = true;
    }
    return READ_TIMEOUT;
}

PortResult CheckLine(const DriverContext& context) {
    bool anyByteArrived = false;
    if (DrainPendingOutput(context, &anyByteArrived) != READ_TIMEOUT) return PortResult::LinkFailed;
    // An echoing exchange that had something to say is alive.
    if (anyByteArrived && ReadSetting(context.EchoOn) != 0) return PortResult::Ready;
    for (int probe = 0; probe < kMaxLinkProbes; ++probe) {
        CallWriteBytes(context, &kLinkProbe, 1);
        uint8_t answer = 0;
        int code = CallReadByte(context, &answer);
        if (code == READ_OK && answer == static_cast<uint8_t>(kLinkProbe)) return PortResult::Ready;
        if (code == READ_ABORT) return PortResult::LinkFailed;
    }
    LogNow(context, messages::kLineNotActive.c_str());
    return PortResult::NotReady;
}

PortResult WaitForPrompt(const DriverContext& context) {
    // Misses count read failures with no printable byte between them; bytes
    // outside the printable range neither reset nor raise the count.
    int misses = 0;
    int received = 0;
    while (received < kReadingPhaseByteLimit) {
        uint8_t byte = 0;
        int code = CallReadByte(context, &byte);
        if (code == READ_ABORT) return PortResult::LinkFailed;
        if (code != READ_OK) {
            if (++misses == kMaxPromptMisses) break;
            continue;
        }
        ++received;
        if (!IsPrintableByte(byte)) continue;
        if (byte == static_cast<uint8_t>(kPrompt)) return PortResult::Ready;
        misses = 0;
    }
    LogNow(context, messages::kCommandsNotAccepted.c_str());
    return PortResult::NotReady;
}

PortResult OpenCommandPort(const DriverContext& context) {
    PortResult result = PortResult::NotReady;
    for (int attempt = 0; attempt < kMaxWakeUpAttempts; ++attempt) {
        PortResult lineState = CheckLine(context);
        if (lineState != PortResult::Ready) return lineState;
        result = WakeUpAndWaitForPrompt(context);
        if (result == PortResult::Ready) return LogIn(context);
    }
    return result;
}

}  // namespace pbxdrv
