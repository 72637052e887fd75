// A recording host that starts stores the calls its trace files hold past
// the last call the store has of its exchange: the driver traces a line
// before it hands its call over, so a host killed in between leaves a call
// traced but not handed over, and this is where it is found again. The
// calls go through the write queue with their identity, so one the store
// has already is not stored twice.
#pragma once

#include <string>

#include "host/runtime/module_loader.h"
#include "host/session/host_session.h"
#include "host/store/store.h"

namespace pbxhost {

// Where the stored calls end in the trace files: the last call of the
// store's exchange from yesterday's or today's file, when there is one.
struct TracedCallsEnd {
    bool known = false;  // the store could say
    bool found = false;  // it has such a call
    CallRow last;        // its traceDate, traceLine and traceOccurrence
};
// Asks the store (before the write queue takes it). `today` is YYYY-MM-DD.
TracedCallsEnd FindTracedCallsEnd(Store& store, const std::string& today);

// Feeds the trace files' lines past `end` to the driver and hands their
// calls to the write queue: the tail of the last call's file, and the whole
// of the later ones up to today's. Says how many calls it found.
void RecoverTracedCalls(HostSession& session, const DriverModule& module, const TracedCallsEnd& end,
                        const std::string& today);

}  // namespace pbxhost
