#include "host/session/command_side.h"

#include <algorithm>
#include <cstring>

#include "common/messages.h"
#include "host/runtime/stop_signal.h"
#include "host/session/alert_service.h"
#include "host/text/date_text.h"
#include "host/text/message_text.h"

namespace pbxhost {

namespace {

// The driver's result code for a job given up after its answer time-outs.
constexpr char kResultGivenUp[] = "0001";

HostSession& SessionOf(void* owner) { return *static_cast<HostSession*>(owner); }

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

// The change of the job the driver holds goes into the write queue, stamped now.
void ChangeCurrentJob(HostSession& session, JobChangeKind kind, int64_t attempts, const std::string& result,
                      const std::string& outcome = "") {
    CommandSide& command = *session.command;
    JobChange& change = command.change;
    change.kind = kind;
    change.id = command.currentJobId;
    change.attempts = attempts;
    change.result = result;
    change.outcome = outcome;
    FormatLocalTime(change.at);
    QueueJobChange(*session.writes, change);
}

bool AssignJobText(HostString& field, const std::string& value) {
    return HostStringAssign(&field, Utf8ToWindows1250(value).c_str()) == 0;
}

// Whether the job queue could be read, said once when that changes.
void NoteTaking(CommandSide& command, bool works, const std::string& error) {
    if (!works && !command.takingFails) {
        command.takingFails = true;
        Note(LogPriority::Warning, error + "; no job is taken until the job queue can be read again");
    } else if (works && command.takingFails) {
        command.takingFails = false;
        Note(LogPriority::Notice, "the job queue in " + command.jobs.name + " works again");
    }
}

// How long the host reads its link for the answer of a job whose answer
// the driver did not see: quiet for a byte gap, a second at most; at the
// end of a run, which a stop must not hold up, a third of that in all.
constexpr int kLateAnswerLimitMs = 1000;
constexpr int kLateAnswerAtTheEndMs = 300;

const char* OutcomeOf(ExchangeAnswer answer) {
    return answer == ExchangeAnswer::Executed ? kOutcomeExecuted : kOutcomeRefused;
}

// The answer of the job in hand, from what passed through ReadByte or
// what the host now reads on the link.
ExchangeAnswer AnswerOfCurrentJob(HostSession& session, int limitMs) {
    CommandSide& command = *session.command;
    if (!command.answer.armed) {
        return ExchangeAnswer::None;
    }
    return ReadLateAnswer(session, command.answer, session.settings.byteGapMs, limitMs);
}

// The same at the end of a run, after a stop too: the moment is waited for
// the answer's first byte as well, and counted within the second a stop
// may take.
ExchangeAnswer AnswerOfCurrentJobAtTheEnd(HostSession& session) {
    CommandSide& command = *session.command;
    if (!command.answer.armed) {
        return ExchangeAnswer::None;
    }
    return ReadLateAnswer(session, command.answer, kLateAnswerAtTheEndMs, kLateAnswerAtTheEndMs, true);
}

void SayLateAnswer(const CommandSide& command, ExchangeAnswer answer) {
    Note(LogPriority::Notice, "job " + std::to_string(command.currentJobId) +
                                  ": the exchange's answer came after the driver stopped " +
                                  "waiting for it: " + OutcomeOf(answer) + "; not sent again");
}

// The job in hand ends as the exchange's late answer says.
void FinishAsAnswered(HostSession& session, int64_t attempts, ExchangeAnswer answer) {
    CommandSide& command = *session.command;
    SayLateAnswer(command, answer);
    ChangeCurrentJob(session, JobChangeKind::Finish, attempts, "", OutcomeOf(answer));
    NoteJobOutcome(session.alerts, command.currentDirectory, OutcomeOf(answer));
    command.currentJobId = 0;
}

// The job in hand, whose command the exchange may have acted on, ended by
// the host without its answer: failed as a job given up, its outcome
// unknown, and never sent again by itself, since sending it again could
// make the change twice. The host's word goes with the job's messages, so
// that its last message in `jobs` says why and what to do.
void EndAsUnknown(HostSession& session, int64_t attempts, const std::string& why) {
    CommandSide& command = *session.command;
    ChangeCurrentJob(session, JobChangeKind::Finish, attempts, kResultGivenUp, kOutcomeUnknown);
    const std::string text = why +
                             ": the exchange may have made the change; not sent again "
                             "(queue it again with allow or bar if it is still wanted)";
    MessageRow& message = command.note;
    FormatLocalTime(message.loggedAt);
    message.stamp = message.loggedAt;
    message.text = "pbxhost: " + text;
    message.jobId = command.currentJobId;
    QueueMessage(*session.writes, message);
    Note(LogPriority::Warning, "job " + std::to_string(command.currentJobId) + ": " + text);
    NoteJobOutcome(session.alerts, command.currentDirectory, kOutcomeUnknown);
    command.currentJobId = 0;
}

constexpr char kStoppedWhileAwaited[] = "pbxhost stopped while the exchange's answer was awaited";

// Whether this run of the driver is the session's last: a job in hand
// would not be sent again on this link.
bool SessionEndsWithRun(const HostSession& session) {
    return IsStopAsked() || session.run.fatal || session.run.linkEnded;
}

}  // namespace

void PBX_CALLBACK GetLoginText1(void* owner, char* buffer, int maximum) {
    CopyLoginText(SessionOf(owner).settings.loginText1, buffer, maximum);
}

void PBX_CALLBACK GetLoginText2(void* owner, char* buffer, int maximum) {
    CopyLoginText(SessionOf(owner).settings.loginText2, buffer, maximum);
}

int PBX_CALLBACK FetchJob(void* owner, CommandJob* job) {
    HostSession& session = SessionOf(owner);
    if (session.command == nullptr) {
        return -1;
    }
    CommandSide& command = *session.command;
    command.currentJobId = 0;
    command.messageJobId = 0;
    command.pendingResult.clear();
    command.pendingOutcome.clear();
    command.awaitingMarked = false;
    if (session.run.fatal) {
        return 1;
    }
    // No job is taken while changes of earlier jobs wait to be stored or the
    // store fails: the queue as it reads then may hold a job as waiting that
    // was sent already. The driver asks again after its pause.
    if (session.writes == nullptr || !EverythingStored(*session.writes)) {
        return -1;
    }
    if (command.idleFetchesLeft > 0) {
        --command.idleFetchesLeft;
        return -1;
    }
    JobRow row;
    std::string error;
    const JobTaking taken = TakeOldestWaitingJob(command.jobs, row, error);
    if (taken == JobTaking::Failed) {
        NoteTaking(command, false, error);
        return -1;
    }
    if (taken == JobTaking::NoneWaiting) {
        if (command.untilIdle) {
            int64_t unfinished = 0;
            if (!CountUnfinishedJobs(command.jobs, unfinished, error)) {
                NoteTaking(command, false, error);
                return -1;
            }
            session.run.idle = unfinished == 0;
        }
        NoteTaking(command, true, error);
        command.idleFetchesLeft = kIdleFetchesPerLook - 1;
        return -1;
    }
    NoteTaking(command, true, error);
    if (!AssignJobText(job->Command, row.command) || !AssignJobText(job->Directory, row.directory) ||
        !AssignJobText(job->Category, row.category)) {
        FailSession(session, "out of memory while handing a job to the driver");
        return 1;
    }
    // Each job carries its own count, so retries are counted per job.
    job->Attempts = static_cast<int32_t>(row.attempts);
    job->Active = 1;
    command.currentJobId = row.id;
    command.messageJobId = row.id;
    command.currentAttempts = row.attempts;
    command.currentDirectory = row.directory;
    ResetAnswerWatch(command.answer);
    return 0;
}

void PBX_CALLBACK RetryJob(void* owner, CommandJob* job) {
    HostSession& session = SessionOf(owner);
    if (session.command == nullptr || session.command->currentJobId == 0) {
        return;
    }
    // The driver waited for the answer in vain; the exchange may have given
    // it late, or in a form the driver does not take. Made is made.
    const ExchangeAnswer answer = AnswerOfCurrentJob(session, kLateAnswerLimitMs);
    if (answer != ExchangeAnswer::None) {
        FinishAsAnswered(session, job->Attempts, answer);
        return;
    }
    // A stop while the host still looked for the answer.
    if (IsStopAsked() && session.command->answer.commandSent) {
        EndAsUnknown(session, job->Attempts, kStoppedWhileAwaited);
        return;
    }
    ChangeCurrentJob(session, JobChangeKind::PutBack, job->Attempts, "");
    // Waiting to be sent again: a stop from here on leaves it so.
    session.command->currentJobId = 0;
}

void PBX_CALLBACK FinishJob(void* owner, CommandJob* job) {
    HostSession& session = SessionOf(owner);
    if (session.command == nullptr) {
        return;
    }
    CommandSide& command = *session.command;
    if (command.currentJobId != 0 && command.pendingResult == kResultGivenUp) {
        // Given up after its answer time-outs: the exchange may still have
        // made the change, so the host reads what it said; without an
        // answer, how the job ended is unknown, never "not made".
        const ExchangeAnswer answer = AnswerOfCurrentJob(session, kLateAnswerLimitMs);
        if (answer != ExchangeAnswer::None) {
            FinishAsAnswered(session, job->Attempts, answer);
        } else {
            ChangeCurrentJob(session, JobChangeKind::Finish, job->Attempts, command.pendingResult, kOutcomeUnknown);
            NoteJobOutcome(session.alerts, command.currentDirectory, kOutcomeUnknown);
        }
    } else if (command.currentJobId != 0) {
        // A result code tells how the job ended; without one, the driver's
        // message for the job does: executed or refused.
        ChangeCurrentJob(session, JobChangeKind::Finish, job->Attempts, command.pendingResult,
                         command.pendingResult.empty() ? command.pendingOutcome : "");
        NoteFinishedJob(session.alerts, job, command.pendingResult, command.pendingOutcome);
    }
    command.currentJobId = 0;
    command.pendingResult.clear();
    command.pendingOutcome.clear();
}

void PBX_CALLBACK SetJobResult(void* owner, const char* code, CommandJob*) {
    HostSession& session = SessionOf(owner);
    if (session.command == nullptr) {
        return;
    }
    CommandSide& command = *session.command;
    command.pendingResult = code != nullptr ? code : "";
    if (command.currentJobId != 0) {
        ChangeCurrentJob(session, JobChangeKind::SetResultCode, 0, command.pendingResult);
    }
}

void PBX_CALLBACK SetAwaiting(void* owner, int flag) {
    HostSession& session = SessionOf(owner);
    if (session.command == nullptr) {
        return;
    }
    CommandSide& command = *session.command;
    if (flag == 0 || command.currentJobId == 0 || command.awaitingMarked) {
        return;
    }
    ChangeCurrentJob(session, JobChangeKind::MarkAwaiting, 0, "");
    command.awaitingMarked = true;
}

void NoteCommandMessage(CommandSide& command, const char* text) {
    if (command.currentJobId == 0) {
        return;
    }
    if (std::strcmp(text, pbxdrv::messages::kCategoryChanged.c_str()) == 0) {
        command.pendingOutcome = kOutcomeExecuted;
    } else if (std::strcmp(text, pbxdrv::messages::kCategoryRefused.c_str()) == 0) {
        command.pendingOutcome = kOutcomeRefused;
    }
}

void StartCommandRun(CommandSide& command) {
    command.currentJobId = 0;
    command.messageJobId = 0;
    command.pendingResult.clear();
    command.pendingOutcome.clear();
    command.awaitingMarked = false;
    command.idleFetchesLeft = 0;
}

void SettleInterruptedJob(HostSession& session) {
    if (session.command == nullptr || session.command->currentJobId == 0 || session.writes == nullptr) {
        return;
    }
    CommandSide& command = *session.command;
    const ExchangeAnswer answer = AnswerOfCurrentJobAtTheEnd(session);
    if (answer != ExchangeAnswer::None) {
        FinishAsAnswered(session, command.currentAttempts, answer);
    } else if (command.answer.commandSent && SessionEndsWithRun(session)) {
        EndAsUnknown(session, command.currentAttempts, kStoppedWhileAwaited);
    } else if (command.answer.commandSent) {
        // The link went while the answer was awaited: on a new connection it
        // will not come, so this counts as an answer time-out, and the job
        // is given up once the driver's retries would give it up.
        const int64_t attempts = command.currentAttempts + 1;
        const std::string job = "job " + std::to_string(command.currentJobId);
        if (attempts > session.settings.maxRetries) {
            EndAsUnknown(session, attempts,
                         "given up at attempt " + std::to_string(attempts) + " of " +
                             std::to_string(session.settings.maxRetries + 1) +
                             ": the link was lost while the exchange's answer was awaited");
        } else {
            Note(LogPriority::Warning, job + ": the link was lost while the exchange's answer was awaited; " +
                                           "sent again once the link is back (attempt " + std::to_string(attempts + 1) +
                                           " of " + std::to_string(session.settings.maxRetries + 1) + ")");
            ChangeCurrentJob(session, JobChangeKind::PutBack, attempts, "");
        }
    }
    // A job whose command never went out goes back to the queue with the rest.
    command.currentJobId = 0;
}

void RequeueUnfinished(HostSession& session) {
    if (session.command == nullptr || session.writes == nullptr) {
        return;
    }
    session.command->change = JobChange{JobChangeKind::RequeueUnfinished, 0, 0, "", LocalTimeText(), ""};
    QueueJobChange(*session.writes, session.command->change);
}

}  // namespace pbxhost
