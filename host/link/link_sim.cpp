// sim[:OPTIONS]: the simulated exchange, in this process. Its clock is the
// host's steady clock, so pacing, silences and answer delays pass in real
// time; OPTIONS are pbxsim's "key=value,..." switches.
#include "host/link/link.h"
#include "host/link/link_state.h"

#if defined(PBXHOST_WITH_SIM)

#  include <poll.h>
#  include <algorithm>
#  include <chrono>
#  include <cstring>

#  include "sim/simulator.h"

namespace pbxhost {

namespace {

// Holds one batch of simulator output between reads. Bytes from `next` up to `filled` are still
// unread, and equal indexes mean the buffer is empty. The simulator outlives a closed link, so
// `connected` is what tells an open link from a closed one.
struct SimState {
    pbxsim::Simulator* simulator = nullptr;
    bool connected = false;
    uint8_t buffer[256];
    size_t next = 0;
    size_t filled = 0;
};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

OpenOutcome Open(Link& link, std::string& error) {
    SimState& state = StateOf<SimState>(link);
    // A simulator made by an earlier Open is reused: only its connection is reset, and the options
    // are not parsed again. Creating a new one here would leak the old one.
    if (state.simulator != nullptr) {
        pbxsim::ResetConnection(*state.simulator, NowMs());
        state.connected = true;
        return OpenOutcome::Opened;
    }
    pbxsim::SimulatorOptions options;
    if (!pbxsim::ParseOptions(link.target.simOptions, options, error)) {
        // The parser's own message is kept and prefixed, so `error` is both read and written here.
        error = "simulator options: " + error;
        return OpenOutcome::Refused;
    }
    pbxsim::PlaceClockInRecentPast(options, pbxsim::LocalClockNow());
    state.simulator = pbxsim::CreateSimulator(options, error);
    if (state.simulator == nullptr) {
        error = "simulator: " + error;
        return OpenOutcome::Refused;
    }
    state.connected = true;
    return OpenOutcome::Opened;
}

// Sleeps until `untilMs` (or the deadline); false when a stop came first.
bool WaitUntil(const Link& link, int64_t untilMs) {
    const int64_t wait = untilMs - NowMs();
    if (wait <= 0) {
        return true;
    }
    // With no stop descriptor, poll watches zero entries and is a plain sleep. A positive result
    // can only come from the stop descriptor. An interrupted poll returns -1 and counts as the
    // wait being over, which is harmless because Read checks the clock again on its next round.
    pollfd stop{link.stopFd, POLLIN, 0};
    return poll(&stop, link.stopFd >= 0 ? 1 : 0, static_cast<int>(wait)) <= 0;
}

ReadOutcome Read(Link& link, uint8_t* bytes, size_t capacity, size_t& got, int timeoutMs) {
    SimState& state = StateOf<SimState>(link);
    got = 0;
    if (!state.connected || state.simulator == nullptr) {
        return ReadOutcome::Lost;
    }
    pbxsim::Simulator& simulator = *state.simulator;
    // A negative timeout counts as zero, so the call makes one attempt and does not wait.
    const int64_t deadline = NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Leftovers go out before the simulator is asked for more. With 256 bytes buffered and a
        // capacity of 100, three calls return 100, 100 and 56.
        if (state.next < state.filled) {
            got = std::min(capacity, state.filled - state.next);
            std::memcpy(bytes, state.buffer + state.next, got);
            state.next += got;
            return ReadOutcome::Byte;
        }
        const int64_t now = NowMs();
        // Refilling overwrites the buffer from its start, which is right only because the test
        // above found nothing unread.
        state.next = 0;
        state.filled = pbxsim::Transmit(simulator, state.buffer, sizeof state.buffer, now);
        if (state.filled > 0) {
            continue;
        }
        // Drop and end are looked at only once Transmit yields nothing, so bytes sent before the
        // line went down still reach the caller.
        if (pbxsim::IsDropped(simulator)) {
            return ReadOutcome::Lost;
        }
        if (pbxsim::IsFinished(simulator)) {
            return ReadOutcome::Ended;
        }
        // This test comes after Transmit, so even a zero timeout picks up bytes already due, and
        // bytes falling due right at the deadline are still delivered.
        if (now >= deadline) {
            return ReadOutcome::TimedOut;
        }
        const int64_t due = pbxsim::NextDueMs(simulator, now);
        // Sleeps to whichever comes first, the simulator's next event or the deadline. For an
        // event due in 40 ms and 100 ms left, it wakes after 40 ms and tries Transmit again.
        if (!WaitUntil(link, due < deadline ? due : deadline)) {
            return ReadOutcome::Stopped;
        }
    }
}

bool Write(Link& link, const uint8_t* bytes, size_t count) {
    SimState& state = StateOf<SimState>(link);
    if (!state.connected || state.simulator == nullptr) {
        return false;
    }
    pbxsim::Receive(*state.simulator, bytes, count, NowMs());
    return true;
}

void Close(Link& link) {
    SimState& state = StateOf<SimState>(link);
    state.connected = false;
    // Unread bytes belong to the closed connection and must not show up in the next one. The
    // simulator itself stays for a later Open.
    state.next = state.filled = 0;
}

void Destroy(Link& link) {
    SimState& state = StateOf<SimState>(link);
    pbxsim::DestroySimulator(state.simulator);
    // Read and Write both test this pointer, so clearing it makes them fail from now on even if
    // `connected` is still set.
    state.simulator = nullptr;
}

double Progress(const Link&) { return -1.0; }

}  // namespace

const LinkBackend kSimBackend = {Open, Read, Write, Close, Destroy, Progress};

// Parses into a throwaway value and creates no simulator. `framed` is left untouched on failure.
bool CheckSimOptions(const std::string& options, bool& framed, std::string& error) {
    pbxsim::SimulatorOptions parsed;
    if (!pbxsim::ParseOptions(options, parsed, error)) {
        error = "simulator options: " + error;
        return false;
    }
    framed = parsed.frameMode != pbxsim::FrameMode::Plain;
    return true;
}

}  // namespace pbxhost

#else

namespace pbxhost {

namespace {

OpenOutcome Open(Link&, std::string& error) {
    error = "this pbxhost was built without the simulator";
    return OpenOutcome::Refused;
}
ReadOutcome Read(Link&, uint8_t*, size_t, size_t&, int) { return ReadOutcome::Lost; }
bool Write(Link&, const uint8_t*, size_t) { return false; }
void Close(Link&) {}
void Destroy(Link&) {}
double Progress(const Link&) { return -1.0; }

}  // namespace

// Defines the same table name as the full build, so code that refers to it links either way, and
// opening a sim link ends in a message.
const LinkBackend kSimBackend = {Open, Read, Write, Close, Destroy, Progress};

bool CheckSimOptions(const std::string&, bool& framed, std::string& error) {
    framed = false;
    error = "this pbxhost was built without the simulator";
    return false;
}

}  // namespace pbxhost

#endif
