// The alerts of a working session: the engine the driver's callbacks feed,
// its dispatcher thread, and that thread's own connection to the database
// for the alerts table, so that storing an alert never waits on the
// recording thread's writes (nor they on it).
#pragma once

#include <pbxdrv/driver.h>

#include <string>

#include "host/alerts/alert_dispatcher.h"
#include "host/alerts/alert_engine.h"
#include "host/settings/settings.h"
#include "host/store/calls.h"
#include "host/store/store.h"

namespace pbxhost {

struct AlertService {
    AlertEngine engine;
    AlertDispatcher dispatcher;
    Store store;  // the dispatcher thread's, opened at its first alert
    // Where it is, as the host's own store was opened: the location as
    // given, the exchange its rows are of, and a server's password (secret:
    // wiped once the store is open, for the connection keeps its own, or
    // when the service stops).
    StoreLocation location;
    bool running = false;
};

// Starts the engine and the dispatcher for settings.alerts when it holds a
// rule, the alerts stored in the store `store` is (through a connection of
// the dispatcher's own, opened at `location`, which should be where `store`
// was opened, its password too; with an empty database, the store's name);
// `mode` ("record", "command") names the webhook
// queues' directory of this kind of pbxhost: alert_queue_dir/MODE, or
// beside the store's files (StoreFileBase) in .alerts/MODE.
// A dispatcher that cannot start is said on standard error, and the
// session goes on without alerts.
void StartAlertService(AlertService& service, const Settings& settings, const Store& store,
                       const StoreLocation& location, const std::string& mode);
// Null while no alert service runs: every note to it is then nothing.
AlertEngine* AlertEngineOf(AlertService& service);
// Delivers what waits and stops the thread; the webhooks' queues stay on disk.
void StopAlertService(AlertService& service);

// The call as the engine looks at it.
CallFacts CallFactsOf(const CallRow& call);
// A finished job's extension and outcome, from what the callbacks kept of
// it: its result code, or else the outcome the driver's message told.
void NoteFinishedJob(AlertEngine* engine, const CommandJob* job, const std::string& result, const std::string& outcome);

// The journal: "pbxhost: LINE" through the program's log writer, at the
// alert's severity as syslog priority (critical is 2, below any of the
// writer's own).
void LogAlertLine(void* owner, int syslogPriority, const std::string& line);

}  // namespace pbxhost
