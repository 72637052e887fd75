#include "host/session/driver_callbacks.h"

#include <cstring>

#include "common/messages.h"
#include "host/billing/tariff.h"
#include "host/import/call_record.h"
#include "host/runtime/stop_signal.h"
#include "host/store/calls.h"
#include "host/store/jobs.h"
#include "host/text/date_text.h"
#include "host/text/message_text.h"

namespace pbxhost {

namespace {

Host& HostOf(void* owner) { return *static_cast<Host*>(owner); }

void CopyLoginText(const std::string& secret, char* buffer, int maximum) {
    if (buffer == nullptr || maximum < 0) {
        return;
    }
    std::string text = Utf8ToWindows1250(secret);
    const size_t length = std::min(text.size(), static_cast<size_t>(maximum));
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    WipeText(text);  // the converted copy is a login text too
}

void PBX_CALLBACK GetLoginText1(void* owner, char* buffer, int maximum) {
    CopyLoginText(HostOf(owner).settings.loginText1, buffer, maximum);
}

void PBX_CALLBACK GetLoginText2(void* owner, char* buffer, int maximum) {
    CopyLoginText(HostOf(owner).settings.loginText2, buffer, maximum);
}

// The change of the job the driver holds goes into the write queue, stamped now.
void ChangeCurrentJob(Host& host, JobChangeKind kind, int64_t attempts, const std::string& result,
                      const std::string& outcome = "") {
    host.change.kind = kind;
    host.change.id = host.currentJobId;
    host.change.attempts = attempts;
    host.change.result = result;
    host.change.outcome = outcome;
    FormatLocalTime(host.change.at);
    QueueJobChange(host.writes, host.change);
}

bool AssignJobText(HostString& field, const std::string& value) {
    return HostStringAssign(&field, Utf8ToWindows1250(value).c_str()) == 0;
}

int PBX_CALLBACK FetchJob(void* owner, CommandJob* job) {
    Host& host = HostOf(owner);
    host.currentJobId = 0;
    host.messageJobId = 0;
    host.pendingResult.clear();
    host.pendingOutcome.clear();
    host.awaitingMarked = false;
    if (host.fatal) {
        return 1;
    }
    // No job is taken while changes of earlier jobs wait to be written or the
    // database fails: the queue as it reads then may hold a job as waiting
    // that was sent already. The driver asks again after its pause.
    if (!StoreIsCurrent(host.writes)) {
        return -1;
    }
    JobRow row;
    std::string error;
    const JobTaking taken = TakeOldestWaitingJob(host.store, row, error);
    if (taken == JobTaking::Failed) {
        ReportStoreFailure(host.writes, error);
        return -1;
    }
    if (taken == JobTaking::NoneWaiting) {
        if (host.commandMode && host.untilIdle) {
            int64_t unfinished = 0;
            if (!CountUnfinishedJobs(host.store, unfinished, error)) {
                ReportStoreFailure(host.writes, error);
                return -1;
            }
            host.idle = unfinished == 0;
        }
        ReportStoreWorks(host.writes);
        return -1;
    }
    ReportStoreWorks(host.writes);
    if (!AssignJobText(job->Command, row.command) || !AssignJobText(job->Directory, row.directory) ||
        !AssignJobText(job->Category, row.category)) {
        FailHost(host, "out of memory while handing a job to the driver");
        return 1;
    }
    // Each job carries its own count, so retries are counted per job.
    job->Attempts = static_cast<int32_t>(row.attempts);
    job->Active = 1;
    host.currentJobId = row.id;
    host.messageJobId = row.id;
    return 0;
}

void PBX_CALLBACK RetryJob(void* owner, CommandJob* job) {
    Host& host = HostOf(owner);
    if (host.currentJobId != 0) {
        ChangeCurrentJob(host, JobChangeKind::PutBack, job->Attempts, "");
    }
}

void PBX_CALLBACK FinishJob(void* owner, CommandJob* job) {
    Host& host = HostOf(owner);
    if (host.currentJobId != 0) {
        // A result code tells how the job ended; without one, the driver's
        // message for the job does: executed or refused.
        ChangeCurrentJob(host, JobChangeKind::Finish, job->Attempts, host.pendingResult,
                         host.pendingResult.empty() ? host.pendingOutcome : "");
    }
    host.currentJobId = 0;
    host.pendingResult.clear();
    host.pendingOutcome.clear();
}

void PBX_CALLBACK SetJobResult(void* owner, const char* code, CommandJob*) {
    Host& host = HostOf(owner);
    host.pendingResult = code != nullptr ? code : "";
    if (host.currentJobId != 0) {
        ChangeCurrentJob(host, JobChangeKind::SetResultCode, 0, host.pendingResult);
    }
}

// The driver reports no code for a change executed or refused, and hands a
// call over without its record line; its messages tell both.
void NoteWhatTheMessageTells(Host& host, const char* text, const MessageRow& message) {
    if (host.currentJobId != 0) {
        if (std::strcmp(text, pbxdrv::messages::kCategoryChanged.c_str()) == 0) {
            host.pendingOutcome = kOutcomeExecuted;
        } else if (std::strcmp(text, pbxdrv::messages::kCategoryRefused.c_str()) == 0) {
            host.pendingOutcome = kOutcomeRefused;
        }
    }
    if (host.commandMode) {
        return;
    }
    // A full line is reported as "Primljen je paket podataka:" and then the
    // line itself, which is traced right after.
    if (host.lineFollows) {
        host.tracedLine = message.text;
        host.tracedDate = message.loggedAt.substr(0, 10);
    }
    host.lineFollows = std::strcmp(text, pbxdrv::messages::kPacketReceived.c_str()) == 0;
}

// Reads one byte within `timeoutMs`. While the link is quiet, what
// was printed goes out and the write queue's due writes are written, also
// in the middle of a long time-out, so that a message waits for its commit
// no longer than the queue's group time.
ReadOutcome ReadWithinTimeout(Host& host, uint8_t& value, int timeoutMs) {
    int left = timeoutMs;
    for (;;) {
        const int due = MillisecondsUntilDue(host.writes);
        const int slice = due < 0 || due >= left ? left : due;
        const ReadOutcome outcome = host.link.backend->readByte(host.link, value, slice);
        if (outcome != ReadOutcome::TimedOut) {
            return outcome;
        }
        if (host.messageOut != nullptr) {
            std::fflush(host.messageOut);
        }
        WriteDueWrites(host.writes);
        if (slice == left) {
            return outcome;
        }
        left -= slice;
    }
}

int PBX_CALLBACK ReadByte(void* owner, char* byte) {
    Host& host = HostOf(owner);
    if (IsStopAsked() || host.fatal || host.linkLost || host.linkEnded) {
        return READ_ABORT;
    }
    uint8_t value = 0;
    const int waitMs = ReadWaitMs(host.replyWatch, host.commandMode, host.settings);
    const ReadOutcome outcome = ReadWithinTimeout(host, value, waitMs);
    NoteReadOutcome(host.replyWatch, outcome, value);
    switch (outcome) {
    case ReadOutcome::Byte:
        *byte = static_cast<char>(value);
        // A link that never pauses still gets its messages committed in time.
        if ((++host.bytesRead & 0xFF) == 0) {
            WriteDueWrites(host.writes);
        }
        host.linkErrorsInRow = 0;
        if (host.progress.enabled) {
            UpdateProgressBar(host.progress, host.link.backend->progress(host.link));
        }
        return READ_OK;
    case ReadOutcome::TimedOut:
        return READ_TIMEOUT;
    case ReadOutcome::Error:
        if (++host.linkErrorsInRow >= kLinkErrorsBeforeLoss) {
            host.linkLost = true;
        }
        return kReadLinkError;
    case ReadOutcome::Lost:
        host.linkLost = true;
        return READ_ABORT;
    case ReadOutcome::Ended:
        host.linkEnded = true;
        return READ_ABORT;
    case ReadOutcome::Failed:
        FailHost(host, host.link.failure);
        return READ_ABORT;
    case ReadOutcome::Stopped:
        break;
    }
    return READ_ABORT;
}

int PBX_CALLBACK WriteBytes(void* owner, const char* bytes, int count) {
    Host& host = HostOf(owner);
    if (host.linkLost || host.linkEnded || count <= 0) {
        return 0;
    }
    const auto* sent = reinterpret_cast<const uint8_t*>(bytes);
    NoteBytesWritten(host.replyWatch, sent, static_cast<size_t>(count));
    if (!host.link.backend->write(host.link, sent, static_cast<size_t>(count))) {
        host.linkLost = true;
        return 0;
    }
    return count;
}

int PBX_CALLBACK IsStopRequested(void* owner) {
    Host& host = HostOf(owner);
    if (IsStopAsked() || host.fatal || host.linkLost || host.linkEnded) {
        return 1;
    }
    // Record mode asks before every line, so a day's change is seen within
    // a line or a read time-out.
    if (!host.commandMode) {
        PruneTraceFilesOncePerDay(host.trace);
    }
    // Idleness is only found out by a fetch, so that everything the driver
    // says about the last job (a give-up, say) still comes before the end.
    return host.commandMode && host.untilIdle && host.idle ? 1 : 0;
}

void PBX_CALLBACK StoreCallRecord(void* owner, int, const DateTime* startDate, const DateTime*,
                                  const DateTimeSpan* duration, const char* callingNumber, int pulses, int, int,
                                  const char* calledNumber) {
    Host& host = HostOf(owner);
    CallRow& call = host.call;
    ReadCallRecord(startDate, duration, callingNumber, pulses, calledNumber, host.settings.tariff, call);
    call.traceDate = host.tracedDate;
    call.traceLine = host.tracedLine;
    call.traceOccurrence = 0;
    // Committed before the driver goes on, or kept (synced to the spool) while the database fails.
    QueueCall(host.writes, call);
}

void PBX_CALLBACK Log(void* owner, const DateTime* stamp, const char* text) {
    Host& host = HostOf(owner);
    MessageRow& message = host.message;
    FormatLocalTime(message.loggedAt);
    if (stamp == nullptr || !FormatDateTime(*stamp, message.stamp)) {
        message.stamp = message.loggedAt;
    }
    message.text.clear();
    AppendWindows1250AsUtf8(text != nullptr ? text : "", message.text);
    message.jobId = host.messageJobId;
    NoteWhatTheMessageTells(host, text != nullptr ? text : "", message);
    if (host.messageOut != nullptr) {
        // Line-buffered on a terminal; otherwise flushed when the link goes quiet and at the end.
        HideProgressBar(host.progress);
        std::fwrite(message.stamp.data(), 1, message.stamp.size(), host.messageOut);
        std::fputc(' ', host.messageOut);
        std::fwrite(message.text.data(), 1, message.text.size(), host.messageOut);
        std::fputc('\n', host.messageOut);
        RedrawProgressBar(host.progress, host.link.backend != nullptr ? host.link.backend->progress(host.link) : -1);
    }
    QueueMessage(host.writes, message);
}

void PBX_CALLBACK SetAwaiting(void* owner, int flag) {
    Host& host = HostOf(owner);
    if (flag == 0 || host.currentJobId == 0 || host.awaitingMarked) {
        return;
    }
    ChangeCurrentJob(host, JobChangeKind::MarkAwaiting, 0, "");
    host.awaitingMarked = true;
}

}  // namespace

void FailHost(Host& host, const std::string& message) {
    if (!host.fatal) {
        host.fatal = true;
        host.fatalMessage = message;
    }
}

void FillDriverContext(Host& host, DriverContext& context) {
    std::memset(&context, 0, sizeof context);
    context.Owner = &host;
    context.GetLoginText1 = GetLoginText1;
    context.GetLoginText2 = GetLoginText2;
    context.FetchJob = FetchJob;
    context.RetryJob = RetryJob;
    context.FinishJob = FinishJob;
    context.SetJobResult = SetJobResult;
    context.ReadByte = ReadByte;
    context.WriteBytes = WriteBytes;
    context.IsStopRequested = IsStopRequested;
    context.StoreCallRecord = StoreCallRecord;
    context.Log = Log;
    context.SetAwaiting = SetAwaiting;
    context.MaxRetries = host.settings.maxRetries;
    context.AnswerTimeoutSec = host.settings.answerTimeoutSec;
    context.CommandMode = host.commandMode ? 1 : 0;
    context.FramedInput = host.settings.framed ? 1 : 0;
    context.EchoOn = host.settings.echo ? 1 : 0;
    HostStringInit(&context.InternalLines);
    HostStringAssign(&context.InternalLines, host.settings.internalLines.c_str());
}

void ReleaseDriverContext(DriverContext& context) { HostStringRelease(&context.InternalLines); }

void StartDriverRun(Host& host) {
    host.linkLost = false;
    host.linkEnded = false;
    host.idle = false;
    host.bytesRead = 0;
    host.linkErrorsInRow = 0;
    host.replyWatch = ReplyWatch{};
    host.currentJobId = 0;
    host.messageJobId = 0;
    host.pendingResult.clear();
    host.pendingOutcome.clear();
    host.awaitingMarked = false;
    host.lineFollows = false;
    host.tracedLine.clear();
    host.tracedDate.clear();
}

}  // namespace pbxhost
