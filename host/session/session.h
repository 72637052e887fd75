// One working session of pbxhost: open the link, run the driver, and when
// the link is lost open it again after a growing pause and run it again.
#pragma once

#include "host/link/link_target.h"
#include "host/runtime/module_loader.h"
#include "host/session/host_session.h"
#include "host/store/store.h"

namespace pbxhost {

// The pause before the next attempt after `pauseMs`: doubled, at most `maximumMs`.
int NextReconnectPause(int pauseMs, int maximumMs);

// How a session ended.
enum class SessionEnd {
    Finished,   // a stop, the end of a replay or an idle queue (--until-idle)
    Failed,     // the link turned out never to open as given, a replay could not be
                // read, or writes the store could not take are left in the spool (or
                // lost); a message said so on standard error
    Refused,    // the link cannot be opened as given (or, with fail_fast, could not be
                // opened at once): nothing was started, and the store is left as it was
    SpoolHeld,  // another pbxhost of the same mode, exchange and link runs: it holds the spool
};

// Runs the driver over session.link until a stop, the end of a replay or
// an idle queue (--until-idle); a failing store does not end it (see
// write_queue.h). session.writes must be open and session.settings resolved.
SessionEnd RunDriverSession(HostSession& session, const DriverModule& module);

// Prepares session.link for `target` and opens it once (Refused, with
// `store` left open, when it never will or fail_fast gives up), then opens
// the write queue over `store` (which it takes, and closes at the end;
// SpoolHeld, `store` left open, when another host has the spool)
// and, in record mode, the trace directory (trace_dir, trace_keep_days),
// runs the session over them, then destroys the link, forgets the host's
// copy of the login texts and closes the queue (what the store could not
// take stays in the spool).
SessionEnd RunDriverOnLink(HostSession& session, const LinkTarget& target, const DriverModule& module, Store& store);

// What a session's host says of itself in the store's status row; sent at
// every change of the link and once a second at most otherwise.
void ReportLinkStatus(HostSession& session, bool changed);

}  // namespace pbxhost
