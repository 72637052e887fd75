#include "host/session/session.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "host/runtime/stop_signal.h"
#include "host/session/alert_service.h"
#include "host/session/command_side.h"
#include "host/session/driver_callbacks.h"
#include "host/session/record_side.h"
#include "host/session/trace_directory.h"
#include "host/session/trace_recovery.h"
#include "host/text/date_text.h"
#include "host/text/wiped_text.h"

namespace pbxhost {

namespace {

// How long the write queue gets at the end to store what waits: after a
// stop, counted from the stop, little enough that pbxhost ends within a
// second whatever the store does and whatever pbxhost was doing when it
// came (the rest waits in the spool for the next start); at the end of a
// replay, or an idle queue, what it takes while the store works.
constexpr long long kClosingAfterStopMs = 700;
constexpr int kClosingAtTheEndMs = 600000;

int ClosingDeadlineMs() {
    if (!IsStopAsked()) {
        return kClosingAtTheEndMs;
    }
    return static_cast<int>(std::max(0LL, kClosingAfterStopMs - MillisecondsSinceStopAsked()));
}

// The write queue's notes, from its own thread too; a fault or a recovery
// of the store is the alerts' too.
void NoteForHost(void* owner, LogPriority priority, const std::string& text) {
    Note(priority, text);
    NoteStoreState(static_cast<HostSession*>(owner)->alerts, priority <= LogPriority::Warning, text);
}

enum class Reopening { Opened, Stopped, Refused };

// Sleeps `pauseMs` unless a stop is asked (false then), writing the host's
// status row (the link down) about once a second meanwhile, so that a host
// waiting for its link is not taken for one that went silent.
bool PauseWithStatus(HostSession& session, int pauseMs) {
    constexpr int kStatusEveryMs = 1000;
    int left = pauseMs;
    do {
        const int slice = std::min(left, kStatusEveryMs);
        if (!SleepUnlessStopped(slice)) {
            return false;
        }
        left -= slice;
        ReportLinkStatus(session, false);
    } while (left > 0);
    return true;
}

// Opens the link again after pauses that grow from `pauseMs`, until it
// opens, a stop is asked or the link says it never will.
Reopening Reopen(HostSession& session, int& pauseMs, std::string reason) {
    NoteLinkState(session.alerts, false);
    for (;;) {
        Note(LogPriority::Warning, reason + "; opening the link again in " + std::to_string(pauseMs) + " ms");
        if (!PauseWithStatus(session, pauseMs)) {
            return Reopening::Stopped;
        }
        pauseMs = NextReconnectPause(pauseMs, session.settings.reconnectMaxMs);
        std::string error;
        const OpenOutcome opened = session.link.backend->open(session.link, error);
        if (opened == OpenOutcome::Opened) {
            session.linkOpen = true;
            Note(LogPriority::Notice, "link " + session.link.target.text + " open again");
            NoteLinkState(session.alerts, true);
            return Reopening::Opened;
        }
        Note(opened == OpenOutcome::Refused ? LogPriority::Error : LogPriority::Warning, error);
        if (opened == OpenOutcome::Refused) {
            return Reopening::Refused;
        }
        reason = "link " + session.link.target.text + " still closed";
    }
}

// The first attempt to open the link, before the write queue starts: a
// link that never opens as given is refused before anything is written.
// False when it was refused, or is down with fail_fast.
bool FirstOpening(HostSession& session, bool& opened) {
    std::string error;
    const OpenOutcome outcome = session.link.backend->open(session.link, error);
    opened = outcome == OpenOutcome::Opened;
    session.linkOpen = opened;
    if (opened) {
        return true;
    }
    const bool triedAgain = outcome != OpenOutcome::Refused && !session.settings.failFast;
    Note(triedAgain ? LogPriority::Warning : LogPriority::Error, error);
    return triedAgain;
}

std::string MachineName() {
    char name[HOST_NAME_MAX + 1] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("unknown");
}

}  // namespace

int NextReconnectPause(int pauseMs, int maximumMs) {
    if (pauseMs >= maximumMs / 2) {
        return maximumMs;
    }
    return pauseMs * 2;
}

void ReportLinkStatus(HostSession& session, bool changed) {
    if (session.writes == nullptr) {
        return;
    }
    static thread_local int64_t lastReportMs = -1;
    const int64_t nowMs = SteadyMilliseconds();
    if (!changed && lastReportMs >= 0 && nowMs - lastReportMs < 1000) {
        return;
    }
    lastReportMs = nowMs;
    static const std::string machine = MachineName();
    static const std::string startedAt = LocalTimeText();
    LinkStatusRow status;
    status.exchange = session.settings.exchange;
    status.mode = InCommandMode(session) ? "command" : "record";
    status.link = session.settings.link;
    status.host = machine;
    status.process = getpid();
    status.startedAt = startedAt;
    status.updatedAt = LocalTimeText();
    status.linkUp = session.linkOpen && !session.run.linkLost && !session.run.linkEnded;
    if (session.record != nullptr) {
        status.lastRecordAt = session.record->lastRecordAt;
        status.callsToday =
            session.record->countedDay == status.updatedAt.substr(0, 10) ? session.record->callsToday : 0;
    }
    status.lastError = session.run.linkLost ? "link " + session.settings.link + " lost" : std::string();
    QueueLinkStatus(*session.writes, status);
}

SessionEnd RunDriverSession(HostSession& session, const DriverModule& module) {
    // Jobs left over by an earlier run that ended abruptly.
    RequeueUnfinished(session);
    int pauseMs = session.settings.reconnectMinMs;
    ReportLinkStatus(session, true);
    if (!session.linkOpen) {
        switch (Reopen(session, pauseMs, "link " + session.link.target.text + " down")) {
        case Reopening::Opened:
            break;
        case Reopening::Stopped:
            return SessionEnd::Finished;
        case Reopening::Refused:
            return SessionEnd::Failed;
        }
    }
    if (session.link.target.kind == LinkKind::File) {
        StartProgressBar(session.progress, ProgramLog());
    }
    for (;;) {
        StartDriverRun(session);
        ReportLinkStatus(session, true);
        DriverContext context;
        FillDriverContext(session, context);
        module.run(&context);
        ReleaseDriverContext(context);
        SettleInterruptedJob(session);
        session.link.backend->close(session.link);
        ForgetBufferedBytes(session.link);
        session.linkOpen = false;
        RequeueUnfinished(session);
        HideProgressBar(session.progress);
        ReportLinkStatus(session, true);
        if (session.run.fatal) {
            Note(LogPriority::Error, session.run.fatalMessage);
            return SessionEnd::Failed;
        }
        if (IsStopAsked() || session.run.linkEnded || session.run.idle) {
            return SessionEnd::Finished;
        }
        // A run that got bytes had a working link: start the pauses afresh.
        if (session.run.bytesRead > 0) {
            pauseMs = session.settings.reconnectMinMs;
        }
        const std::string reason =
            session.run.linkLost ? "link " + session.link.target.text + " lost" : "the driver ended its run";
        switch (Reopen(session, pauseMs, reason)) {
        case Reopening::Opened:
            break;
        case Reopening::Stopped:
            return SessionEnd::Finished;
        case Reopening::Refused:
            return SessionEnd::Failed;
        }
    }
}

SessionEnd RunDriverOnLink(HostSession& session, const LinkTarget& target, const DriverModule& module, Store& store) {
    PrepareLink(session.link, target, StopDescriptor());
    bool opened = false;
    if (!FirstOpening(session, opened)) {
        DestroyLink(session.link);
        ForgetSecrets(session.settings);
        WipeText(session.storeLocation.password);
        return SessionEnd::Refused;
    }
    // Where the stored calls end in the trace files, asked while the store is still this thread's.
    const std::string today = LocalTimeText().substr(0, 10);
    TracedCallsEnd tracedEnd;
    if (session.record != nullptr) {
        session.record->trace = ResolveTraceDirectory(session.settings);
        tracedEnd = FindTracedCallsEnd(store, today);
    }
    const std::string mode = InCommandMode(session) ? "command" : "record";
    AlertService alerts;
    StartAlertService(alerts, session.settings, store, session.storeLocation, mode);
    WipeText(session.storeLocation.password);
    session.alerts = AlertEngineOf(alerts);
    WriteQueueSettings queueSettings;
    queueSettings.note = NoteForHost;
    queueSettings.noteOwner = &session;
    queueSettings.stopAsked = IsStopAsked;
    queueSettings.spoolPath = SpoolPathFor(store, mode, session.settings.exchange, target.text);
    queueSettings.legacySpoolPath = StoreFileBase(store) + "." + mode + ".spool";
    std::string error;
    switch (OpenWriteQueue(queueSettings, store, session.writes, error)) {
    case QueueOpening::Opened:
        break;
    case QueueOpening::SpoolHeld:
        Note(LogPriority::Error, error + ": another pbxhost " + (InCommandMode(session) ? "command" : "record") +
                                     " for exchange " + session.settings.exchange + " on link " + target.text +
                                     " runs already; one host per link");
        session.alerts = nullptr;
        StopAlertService(alerts);
        DestroyLink(session.link);
        ForgetSecrets(session.settings);
        return SessionEnd::SpoolHeld;
    case QueueOpening::SpoolFails:
        Note(LogPriority::Error, error);
        session.alerts = nullptr;
        StopAlertService(alerts);
        DestroyLink(session.link);
        ForgetSecrets(session.settings);
        return SessionEnd::Failed;
    }
    if (session.record != nullptr) {
        BeginTracing(session.record->trace);
        // Both read the trace files through: after a stop, the driver takes
        // no more lines, and the next start looks again.
        if (!IsStopAsked()) {
            MarkTracedLines(*session.record, today);
        }
        if (!IsStopAsked()) {
            RecoverTracedCalls(session, module, tracedEnd, today);
        }
    }
    SessionEnd end = RunDriverSession(session, module);
    DestroyLink(session.link);
    EndTracing();
    ForgetSecrets(session.settings);
    ReportLinkStatus(session, true);
    const QueueClosing closing = CloseWriteQueue(session.writes, ClosingDeadlineMs());
    session.writes = nullptr;
    session.alerts = nullptr;
    StopAlertService(alerts);
    if (closing.leftInSpool > 0 || closing.lost > 0) {
        end = SessionEnd::Failed;
    }
    return end;
}

}  // namespace pbxhost
