/*
 * Serves the driver's calls for one session: link bytes in and out, the question whether to stop,
 * and its messages. FillDriverContext puts the session behind Owner, and each callback here gets
 * it back from there. The callbacks tell one another of trouble through the flags in session.run:
 * a lost or ended link or a fatal fault seen by one makes the next read abort and the next stop
 * question answer yes. StartDriverRun clears those flags before another run, except the fatal one.
 */
#include "host/session/driver_callbacks.h"

#include <cstring>

#include "host/runtime/stop_signal.h"
#include "host/session/alert_service.h"
#include "host/session/command_side.h"
#include "host/session/message_priority.h"
#include "host/session/record_side.h"
#include "host/session/session.h"
#include "host/text/date_text.h"
#include "host/text/message_text.h"

namespace pbxhost {

namespace {

HostSession& SessionOf(void* owner) { return *static_cast<HostSession*>(owner); }

int PBX_CALLBACK ReadByte(void* owner, char* byte) {
    HostSession& session = SessionOf(owner);
    DriverRun& run = session.run;
    // The flags last for the whole run, so once one is set the link is not read again by this
    // callback.
    if (IsStopAsked() || run.fatal || run.linkLost || run.linkEnded) {
        return READ_ABORT;
    }
    uint8_t value = 0;
    const int waitMs = ReadWaitMs(run.replyWatch, InCommandMode(session), session.settings);
    const ReadOutcome outcome = ReadLinkByte(session.link, value, waitMs);
    // Told of each outcome, time-outs and errors as well as bytes, since the next call's wait is
    // worked out from this watch.
    NoteReadOutcome(run.replyWatch, outcome, value);
    switch (outcome) {
    case ReadOutcome::Byte:
        *byte = static_cast<char>(value);
        ++run.bytesRead;
        if (session.command != nullptr) {
            NoteAnswerByte(session.command->answer, value);
        }
        // Only a byte ends a row of errors; a time-out does not. Error, time-out, error counts as
        // two, while error, byte, error counts as one.
        run.linkErrorsInRow = 0;
        if (session.progress.enabled) {
            UpdateProgressBar(session.progress, session.link.backend->progress(session.link));
        }
        return READ_OK;
    case ReadOutcome::TimedOut:
        return READ_TIMEOUT;
    case ReadOutcome::Error:
        // The error that reaches the limit is still returned as a link error; the loss it records
        // makes the next read abort.
        if (++run.linkErrorsInRow >= kLinkErrorsBeforeLoss) {
            run.linkLost = true;
        }
        return kReadLinkError;
    case ReadOutcome::Lost:
        run.linkLost = true;
        return READ_ABORT;
    case ReadOutcome::Ended:
        // Kept apart from a lost link: SettleInterruptedJob takes an ended link as the session's
        // last run, with no later connection on which to send a job again.
        run.linkEnded = true;
        return READ_ABORT;
    case ReadOutcome::Failed:
        FailSession(session, session.link.failure);
        return READ_ABORT;
    case ReadOutcome::Stopped:
        break;
    }
    return READ_ABORT;
}

int PBX_CALLBACK WriteBytes(void* owner, const char* bytes, int count) {
    HostSession& session = SessionOf(owner);
    // A stop or a fatal fault does not hold back a write; only a link known to be gone does. The
    // driver gets either the full count or 0, never a part.
    if (session.run.linkLost || session.run.linkEnded || count <= 0) {
        return 0;
    }
    const auto* sent = reinterpret_cast<const uint8_t*>(bytes);
    // Both watches hear of the bytes before they are written, so those of a failed write are noted
    // too. SettleInterruptedJob relies on the answer watch to tell whether the exchange may have
    // acted on a command.
    NoteBytesWritten(session.run.replyWatch, sent, static_cast<size_t>(count));
    if (session.command != nullptr) {
        NoteCommandWritten(session.command->answer, sent, static_cast<size_t>(count));
    }
    if (!session.link.backend->write(session.link, sent, static_cast<size_t>(count))) {
        session.run.linkLost = true;
        return 0;
    }
    return count;
}

int PBX_CALLBACK IsStopRequested(void* owner) {
    HostSession& session = SessionOf(owner);
    const DriverRun& run = session.run;
    if (IsStopAsked() || run.fatal || run.linkLost || run.linkEnded) {
        return 1;
    }
    ReportLinkStatus(session, false);
    // Record mode asks before every line, so a day's change is seen within
    // a line or a read time-out.
    if (session.record != nullptr) {
        PruneTraceFilesOncePerDay(session.record->trace);
    }
    // Idleness is only found out by a fetch, so that everything the driver
    // says about the last job (a give-up, say) still comes before the end.
    return session.command != nullptr && session.command->untilIdle && run.idle ? 1 : 0;
}

// The message in the log form, which shows every control byte and
// backslash escaped, so that a line tells exactly which bytes arrived.
void PrintMessage(HostSession& session, const MessageRow& message, const char* bytes) {
    // Made from the raw bytes, because message.text already holds them in the stored form. The
    // buffer belongs to the session and is reused, so it must be emptied first.
    session.printedText.clear();
    AppendWindows1250AsLogText(bytes, session.printedText);
    // Copied into the log writer's buffer; its thread writes it out at once.
    HideProgressBar(session.progress);
    session.messageLog->Line(LogOutput::Messages, DriverMessagePriority(bytes),
                             {message.stamp, " ", session.printedText});
    RedrawProgressBar(session.progress,
                      session.link.backend != nullptr ? session.link.backend->progress(session.link) : -1);
}

void PBX_CALLBACK Log(void* owner, const DateTime* stamp, const char* text) {
    HostSession& session = SessionOf(owner);
    MessageRow& message = session.message;
    FormatLocalTime(message.loggedAt);
    // A missing stamp, or one that cannot be formatted, is replaced by the host's own time, so the
    // row has a stamp either way.
    if (stamp == nullptr || !FormatDateTime(*stamp, message.stamp)) {
        message.stamp = message.loggedAt;
    }
    const char* bytes = text != nullptr ? text : "";
    // Stored as the text the bytes say; printed in the log form, which shows
    // every control byte and backslash escaped.
    message.text.clear();
    AppendWindows1250AsUtf8(bytes, message.text);
    bool stored = true;
    if (session.command != nullptr) {
        // This id outlives the job in hand: after FinishJob has ended job 7, a closing message is
        // still stored under 7, until the next FetchJob sets the id back to 0.
        message.jobId = MessageJob(*session.command);
        NoteCommandMessage(*session.command, bytes);
    } else {
        // The row is reused from message to message, so the id has to be set in both modes.
        message.jobId = 0;
        // Read before NoteRecordMessage, which is given the same message and may move the record
        // side on. The alert engine is told of the line even when the message is not to be stored.
        const bool recordLine = session.record != nullptr && session.record->lineFollows;
        stored = session.record == nullptr || NoteRecordMessage(*session.record, bytes, message);
        if (recordLine) {
            NoteRecordReceived(session.alerts);
        }
    }
    if (session.messageLog != nullptr) {
        PrintMessage(session, message, bytes);
    }
    // A message the record side turns down has still been printed above; only its row is left out.
    if (stored && session.writes != nullptr) {
        QueueMessage(*session.writes, message);
    }
}

}  // namespace

void FailSession(HostSession& session, const std::string& message) {
    // The first fault is kept: later ones often follow from it, and the program should end with
    // the cause.
    if (!session.run.fatal) {
        session.run.fatal = true;
        session.run.fatalMessage = message;
    }
}

void Note(LogPriority priority, const std::string& text) { LogNote(priority, text); }

void FillDriverContext(HostSession& session, DriverContext& context) {
    // Must come before the fields are set, and leaves whatever is not set below at zero. Filling a
    // context a second time without ReleaseDriverContext in between would wipe InternalLines
    // without releasing it.
    std::memset(&context, 0, sizeof context);
    context.Owner = &session;
    context.ReadByte = ReadByte;
    context.WriteBytes = WriteBytes;
    context.IsStopRequested = IsStopRequested;
    context.Log = Log;
    context.StoreCallRecord = StoreCallRecord;
    context.GetLoginText1 = GetLoginText1;
    context.GetLoginText2 = GetLoginText2;
    context.FetchJob = FetchJob;
    context.RetryJob = RetryJob;
    context.FinishJob = FinishJob;
    context.SetJobResult = SetJobResult;
    context.SetAwaiting = SetAwaiting;
    const Settings& settings = session.settings;
    context.MaxRetries = settings.maxRetries;
    context.AnswerTimeoutSec = settings.answerTimeoutSec;
    context.CommandMode = InCommandMode(session) ? 1 : 0;
    context.FramedInput = settings.framed ? 1 : 0;
    context.EchoOn = settings.echo ? 1 : 0;
    HostStringInit(&context.InternalLines);
    HostStringAssign(&context.InternalLines, settings.internalLines.c_str());
}

void ReleaseDriverContext(DriverContext& context) { HostStringRelease(&context.InternalLines); }

// SettleInterruptedJob has to come before this: it needs the old run's flags and the id of the job
// in hand, and both are cleared here.
void StartDriverRun(HostSession& session) {
    // A fatal fault outlives the run: it ends the program.
    DriverRun fresh;
    fresh.fatal = session.run.fatal;
    fresh.fatalMessage = session.run.fatalMessage;
    session.run = fresh;
    if (session.record != nullptr) {
        StartRecordRun(*session.record);
    }
    if (session.command != nullptr) {
        StartCommandRun(*session.command);
    }
}

}  // namespace pbxhost
