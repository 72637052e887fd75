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
int WakeUpAndWaitForPrompt(const DriverContext& context) {
    pbxrt::SleepMilliseconds(kWakeUpPauseMilliseconds);
    int result = SendEchoed(context, kWakeUpSequence, static_cast<int>(sizeof kWakeUpSequence));
    if (result != 0) return result;
    result = SendCarriageReturn(context);
    if (result != 0) return result;
    return WaitForPrompt(context);
}

int LogIn(const DriverContext& context) {
    if (SendLoginText(context, 1)) {
        // A lost link shows in the prompt wait that follows.
        SendCarriageReturn(context);
        int result = WaitForPrompt(context);
        if (result != 0) return result;
    }
    if (!SendLoginText(context, 2)) return 0;
    int result = SendCarriageReturn(context);
    if (result != 0) return result;
    return WaitForPrompt(context);
}

}  // namespace

int SendEchoed(const DriverContext& context, const char* bytes, int count) {
    for (int index = 0; index < count; ++index) {
        // One byte per write, so that an echoing exchange's copy of each byte
        // can be taken back before the next one goes out.
        CallWriteBytes(context, bytes + index, 1);
        if (ReadSetting(context.EchoOn) == 0) continue;
        uint8_t echo = 0;
        if (CallReadByte(context, &echo) == READ_ABORT) return -1;
    }
    return 0;
}

int SendCarriageReturn(const DriverContext& context) { return SendEchoed(context, &kCarriageReturn, 1); }

int DrainPendingOutput(const DriverContext& context, bool* anyByteArrived) {
    for (int received = 0; received < kReadingPhaseByteLimit; ++received) {
        uint8_t byte = 0;
        int code = CallReadByte(context, &byte);
        if (code != READ_OK) return code;
        if (anyByteArrived != nullptr) *anyByteArrived = true;
    }
    return READ_TIMEOUT;
}

int CheckLine(const DriverContext& context) {
    bool anyByteArrived = false;
    if (DrainPendingOutput(context, &anyByteArrived) != READ_TIMEOUT) return -1;
    // An echoing exchange that had something to say is alive.
    if (anyByteArrived && ReadSetting(context.EchoOn) != 0) return 0;
    for (int probe = 0; probe < kMaxLinkProbes; ++probe) {
        CallWriteBytes(context, &kLinkProbe, 1);
        uint8_t answer = 0;
        int code = CallReadByte(context, &answer);
        if (code == READ_OK && answer == static_cast<uint8_t>(kLinkProbe)) return 0;
        if (code == READ_ABORT) return -1;
    }
    LogNow(context, messages::kLineNotActive.c_str());
    return 1;
}

int WaitForPrompt(const DriverContext& context) {
    // Misses count read failures with no printable byte between them; bytes
    // outside the printable range neither reset nor raise the count.
    int misses = 0;
    int received = 0;
    while (received < kReadingPhaseByteLimit) {
        uint8_t byte = 0;
        int code = CallReadByte(context, &byte);
        if (code == READ_ABORT) return -1;
        if (code != READ_OK) {
            if (++misses == kMaxPromptMisses) break;
            continue;
        }
        ++received;
        if (!IsPrintableByte(byte)) continue;
        if (byte == static_cast<uint8_t>(kPrompt)) return 0;
        misses = 0;
    }
    LogNow(context, messages::kCommandsNotAccepted.c_str());
    return 1;
}

int OpenCommandPort(const DriverContext& context) {
    int result = 1;
    for (int attempt = 0; attempt < kMaxWakeUpAttempts; ++attempt) {
        int lineState = CheckLine(context);
        if (lineState != 0) return lineState;
        result = WakeUpAndWaitForPrompt(context);
        if (result == 0) return LogIn(context);
    }
    return result;
}

}  // namespace pbxdrv
