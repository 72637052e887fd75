// One working session of pbxhost: open the link, run the driver, and when
// the link is lost open it again after a growing pause and run it again.
#pragma once

#include "host/runtime/module_loader.h"
#include "host/session/driver_callbacks.h"

namespace pbxhost {

// The pause before the next attempt after `pauseMs`: doubled, at most `maximumMs`.
int NextReconnectPause(int pauseMs, int maximumMs);

// How a session ended.
enum class SessionEnd {
    Finished,  // a stop, the end of a replay or an idle queue (--until-idle)
    Failed,    // the link can never be opened as given (or, with fail_fast, could
               // not be opened at first), a replay could not be read, or writes the
               // database could not take are left in the spool (or lost); a message
               // said so on standard error
};

// Runs the driver over host.link until a stop, the end of a replay or an
// idle queue (--until-idle); a failing database does not end it (see
// write_queue.h). host.store and host.writes must be open and
// host.settings resolved.
SessionEnd RunDriverSession(Host& host, const DriverModule& module);

// Opens the write queue over host.store (writing an earlier run's spool
// first), prepares host.link for `target` and, in record mode, the trace
// directory (trace_dir, trace_keep_days), runs the session over them, then
// destroys the link, forgets the host's copy of the login texts and closes
// the queue.
SessionEnd RunDriverOnLink(Host& host, const LinkTarget& target, const DriverModule& module);

}  // namespace pbxhost
