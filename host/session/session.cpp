#include "host/session/session.h"

#include <cstdio>

#include "host/runtime/stop_signal.h"
#include "host/session/trace_directory.h"
#include "host/store/jobs.h"
#include "host/text/date_text.h"

namespace pbxhost {

namespace {

void Note(const std::string& text) { std::fprintf(stderr, "pbxhost: %s\n", text.c_str()); }

// After a run of the driver: jobs it held but did not finish go back to
// the queue, in order after every change of theirs that waits to be written.
void AfterRun(Host& host) {
    if (host.commandMode) {
        host.change = JobChange{JobChangeKind::RequeueUnfinished, 0, 0, "", LocalTimeText(), ""};
        QueueJobChange(host.writes, host.change);
    }
}

// The write queue's notes: the progress bar makes way for them.
void NoteForHost(void* owner, const std::string& text) {
    Host& host = *static_cast<Host*>(owner);
    HideProgressBar(host.progress);
    Note(text);
}

enum class Reopening { Opened, Stopped, Refused };

// Opens the link again after pauses that grow from `pauseMs`, until it
// opens, a stop is asked or the link says it never will.
Reopening Reopen(Host& host, int& pauseMs, std::string reason) {
    for (;;) {
        Note(reason + "; opening the link again in " + std::to_string(pauseMs) + " ms");
        if (!SleepUnlessStopped(pauseMs)) {
            return Reopening::Stopped;
        }
        pauseMs = NextReconnectPause(pauseMs, host.settings.reconnectMaxMs);
        std::string error;
        switch (host.link.backend->open(host.link, error)) {
        case OpenOutcome::Opened:
            Note("link " + host.link.target.text + " open again");
            return Reopening::Opened;
        case OpenOutcome::Down:
            break;
        case OpenOutcome::Refused:
            Note(error);
            return Reopening::Refused;
        }
        Note(error);
        reason = "link " + host.link.target.text + " still closed";
    }
}

// Opens the link for the first run. A link that is down is tried again
// with the same pauses as a lost one, unless fail_fast asks to give up;
// either way the first failure is told at once.
Reopening OpenAtStart(Host& host, int& pauseMs) {
    std::string error;
    const OpenOutcome opened = host.link.backend->open(host.link, error);
    if (opened == OpenOutcome::Opened) {
        return Reopening::Opened;
    }
    Note(error);
    if (opened == OpenOutcome::Refused || host.settings.failFast) {
        return Reopening::Refused;
    }
    return Reopen(host, pauseMs, "link " + host.link.target.text + " down");
}

}  // namespace

int NextReconnectPause(int pauseMs, int maximumMs) {
    if (pauseMs >= maximumMs / 2) {
        return maximumMs;
    }
    return pauseMs * 2;
}

SessionEnd RunDriverSession(Host& host, const DriverModule& module) {
    // Jobs left over by an earlier run that ended abruptly.
    AfterRun(host);
    int pauseMs = host.settings.reconnectMinMs;
    switch (OpenAtStart(host, pauseMs)) {
    case Reopening::Opened:
        break;
    case Reopening::Stopped:
        return SessionEnd::Finished;
    case Reopening::Refused:
        return SessionEnd::Failed;
    }
    if (host.link.target.kind == LinkKind::File) {
        StartProgressBar(host.progress, stderr);
    }
    for (;;) {
        StartDriverRun(host);
        DriverContext context;
        FillDriverContext(host, context);
        module.run(&context);
        ReleaseDriverContext(context);
        host.link.backend->close(host.link);
        AfterRun(host);
        HideProgressBar(host.progress);
        if (host.fatal) {
            Note(host.fatalMessage);
            return SessionEnd::Failed;
        }
        if (IsStopAsked() || host.linkEnded || host.idle) {
            return SessionEnd::Finished;
        }
        // A run that got bytes had a working link: start the pauses afresh.
        if (host.bytesRead > 0) {
            pauseMs = host.settings.reconnectMinMs;
        }
        const std::string reason =
            host.linkLost ? "link " + host.link.target.text + " lost" : "the driver ended its run";
        switch (Reopen(host, pauseMs, reason)) {
        case Reopening::Opened:
            break;
        case Reopening::Stopped:
            return SessionEnd::Finished;
        case Reopening::Refused:
            return SessionEnd::Failed;
        }
    }
}

SessionEnd RunDriverOnLink(Host& host, const LinkTarget& target, const DriverModule& module) {
    host.writes.note = NoteForHost;
    host.writes.noteOwner = &host;
    // record and command mode on one database each keep a spool of their own.
    host.writes.spoolSuffix = host.commandMode ? ".command.spool" : ".record.spool";
    std::string error;
    if (!OpenWriteQueue(host.writes, host.store, error)) {
        Note(error);
        ForgetSecrets(host.settings);
        return SessionEnd::Failed;
    }
    if (!host.commandMode) {
        host.trace = ResolveTraceDirectory(host.settings);
        BeginTracing(host.trace);
    }
    PrepareLink(host.link, target, StopDescriptor());
    SessionEnd end = RunDriverSession(host, module);
    DestroyLink(host.link);
    EndTracing();
    ForgetSecrets(host.settings);
    if (!CloseWriteQueue(host.writes)) {
        end = SessionEnd::Failed;
    }
    if (host.messageOut != nullptr) {
        std::fflush(host.messageOut);
    }
    return end;
}

}  // namespace pbxhost
