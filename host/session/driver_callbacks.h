// The host's side of DriverContext: every callback the driver calls, over
// one Host record that is the context's Owner.
#pragma once

#include <pbxdrv/driver.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/link/link.h"
#include "host/queue/write_queue.h"
#include "host/session/progress_bar.h"
#include "host/session/reply_watch.h"
#include "host/session/trace_directory.h"
#include "host/settings/settings.h"
#include "host/store/calls.h"
#include "host/store/store.h"

namespace pbxhost {

// ReadByte's answer for a link fault that may pass.
constexpr int kReadLinkError = -5;
// Faults in a row after which the link counts as lost.
constexpr int kLinkErrorsBeforeLoss = 3;

struct Host {
    Settings settings;
    Store store;
    WriteQueue writes;  // every write of the callbacks goes through it; open while the driver runs
    Link link;
    bool commandMode = false;
    bool untilIdle = false;          // command mode: stop once no job is left
    std::FILE* messageOut = stdout;  // where Log messages are printed; null: nowhere
    ProgressBar progress;
    TraceDirectory trace;  // record mode: where the trace files go, pruned once a day

    // What the current run of the driver has come to.
    bool linkLost = false;
    bool linkEnded = false;
    bool idle = false;
    bool fatal = false;  // the program ends with exit 1, e.g. a replay that cannot be read
                         // (not for a failing database: see write_queue.h)
    std::string fatalMessage;
    int64_t bytesRead = 0;
    int linkErrorsInRow = 0;
    ReplyWatch replyWatch;

    // The job the driver holds, and the one its messages belong to.
    int64_t currentJobId = 0;
    int64_t messageJobId = 0;
    std::string pendingResult;
    std::string pendingOutcome;  // executed or refused, from the driver's message for the job
    bool awaitingMarked = false;

    // Record mode: the last full record line the driver reported (as UTF-8)
    // and the day it was traced on, which identify the call it brings.
    bool lineFollows = false;  // the next message is the line itself
    std::string tracedLine;
    std::string tracedDate;

    // The records the callbacks fill, kept so that their buffers are reused.
    CallRow call;
    MessageRow message;
    JobChange change;
};

// Marks the program as ending with exit 1; the first failure's message is kept.
void FailHost(Host& host, const std::string& message);

// Points every callback at `host` and copies the settings in. The context's
// host string is created here; ReleaseDriverContext gives it back.
void FillDriverContext(Host& host, DriverContext& context);
void ReleaseDriverContext(DriverContext& context);
// Clears what one run of the driver leaves behind, before the next run.
void StartDriverRun(Host& host);

}  // namespace pbxhost
