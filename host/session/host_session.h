// What a working session of pbxhost holds: the part every mode needs (the
// settings, the link, the write queue, how the current run of the driver
// stands) and the part of its own mode, record (record_side.h) or command
// (command_side.h). The driver's callbacks (driver_callbacks.h) get the
// session as their Owner.
#pragma once

#include <cstdint>
#include <string>

#include "host/alerts/alert_engine.h"
#include "host/link/link.h"
#include "host/log/program_log.h"
#include "host/queue/write_queue.h"
#include "host/session/progress_bar.h"
#include "host/session/reply_watch.h"
#include "host/settings/settings.h"
#include "host/store/messages.h"
#include "host/store/store.h"

namespace pbxhost {

struct RecordSide;
struct CommandSide;

// What the current run of the driver has come to.
struct DriverRun {
    bool linkLost = false;
    bool linkEnded = false;
    bool idle = false;   // command mode, until idle: no job is left
    bool fatal = false;  // the program ends with exit 1, e.g. a replay that cannot be read
                         // (not for a failing store: see write_queue.h)
    std::string fatalMessage;
    int64_t bytesRead = 0;
    int linkErrorsInRow = 0;
    ReplyWatch replyWatch;
};

struct HostSession {
    Settings settings;
    // Where the store is, as it was opened, a server's password too
    // (secret): for a connection the session opens of its own (the
    // alerts'). RunDriverOnLink hands it over and wipes the password.
    StoreLocation storeLocation;
    Link link;
    WriteQueue* writes = nullptr;           // every write of the callbacks goes through it; open while the driver runs
    LogWriter* messageLog = &ProgramLog();  // where Log messages are printed; null: nowhere
    ProgressBar progress;
    bool linkOpen = false;
    DriverRun run;
    AlertEngine* alerts = nullptr;  // told of each call, record line, link, store and job; null: no alerts
    // The mode's own part: exactly one is set.
    RecordSide* record = nullptr;
    CommandSide* command = nullptr;
    // The message record the Log callback fills and the text it prints, kept
    // so that their buffers are reused.
    MessageRow message;
    std::string printedText;
};

inline bool InCommandMode(const HostSession& session) { return session.command != nullptr; }

// Marks the program as ending with exit 1; the first failure's message is kept.
void FailSession(HostSession& session, const std::string& message);

// Says something of pbxhost's own, at `priority`: "pbxhost: TEXT" (see program_log.h).
void Note(LogPriority priority, const std::string& text);

}  // namespace pbxhost
