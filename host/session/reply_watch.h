// How long one read of the link waits. An exchange thinks before it
// answers a line (its wake-up, a login text, a command): from the moment
// pbxhost sends a line end until the exchange's prompt comes back, a read
// waits up to read_timeout_ms, so a slow answer is never taken for a
// missing one. Once the exchange owes nothing, a read waits only
// byte_gap_ms for more, so that draining what it has left to say, or
// asking whether the line is alive, costs no more than that. Record mode
// waits read_timeout_ms for every byte: cutting a record line that pauses
// would lose a call, and waiting longer costs nothing there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/link/link.h"
#include "host/settings/settings.h"

namespace pbxhost {

struct ReplyWatch {
    bool replyOwed = false;  // a line end went out and the prompt has not come back
};

// The exchange acts on a line at its line end (CR).
void NoteBytesWritten(ReplyWatch& watch, const uint8_t* bytes, size_t count);
// The prompt ends a reply; so does a wait that ran out, since the driver
// has then given the reply up.
void NoteReadOutcome(ReplyWatch& watch, ReadOutcome outcome, uint8_t byte);
// The wait for the next read.
int ReadWaitMs(const ReplyWatch& watch, bool commandMode, const Settings& settings);

}  // namespace pbxhost
