// Command mode's part of a session: the job queue as the command host
// reads it, the job the driver holds, and what the driver's messages tell
// of how it ended.
#pragma once

#include <cstdint>
#include <string>

#include <pbxdrv/driver.h>

#include "host/session/host_session.h"
#include "host/session/late_answer.h"
#include "host/store/jobs.h"
#include "host/store/messages.h"
#include "host/store/store.h"

namespace pbxhost {

// While no job waits, the job queue is looked at on every this-manieth
// fetch of the driver (which asks about every 20 ms when it has nothing to do).
inline constexpr int kIdleFetchesPerLook = 5;

struct CommandSide {
    // A connection of its own for taking jobs, so that the write queue's
    // writer keeps the other; its waits are short, so a busy store never
    // holds up the link (the driver asks again after its pause).
    Store jobs;
    bool untilIdle = false;    // stop once no job is left
    bool takingFails = false;  // the job queue could not be read at the last try
    // Fetches left to answer "none" without asking the store: once the
    // queue was found empty, the driver asks every few milliseconds, and a
    // look every kIdleFetchesPerLook of them finds a new job soon enough
    // without taking the store's write lock fifty times a second.
    int idleFetchesLeft = 0;

    // The job the driver holds, and the one its messages belong to.
    int64_t currentJobId = 0;
    int64_t messageJobId = 0;
    int64_t currentAttempts = 0;   // the answer time-outs (and lost links) it had before it was taken
    std::string currentDirectory;  // its extension, for the job alert rule
    std::string pendingResult;
    std::string pendingOutcome;  // executed or refused, from the driver's message for the job
    bool awaitingMarked = false;
    // The exchange's answer to the job in hand, as the host sees it.
    AnswerWatch answer;

    JobChange change;  // filled for the write queue, its buffers kept
    MessageRow note;   // the host's own word about a job it ended, likewise
};

// The driver's job callbacks and its login texts.
void PBX_CALLBACK GetLoginText1(void* owner, char* buffer, int maximum);
void PBX_CALLBACK GetLoginText2(void* owner, char* buffer, int maximum);
int PBX_CALLBACK FetchJob(void* owner, CommandJob* job);
void PBX_CALLBACK RetryJob(void* owner, CommandJob* job);
void PBX_CALLBACK FinishJob(void* owner, CommandJob* job);
void PBX_CALLBACK SetJobResult(void* owner, const char* code, CommandJob* job);
void PBX_CALLBACK SetAwaiting(void* owner, int flag);

// What a message of the driver tells of the job it holds: its outcome.
void NoteCommandMessage(CommandSide& command, const char* text);
// The job a message belongs to (0: none).
inline int64_t MessageJob(const CommandSide& command) { return command.messageJobId; }

// Clears what one run of the driver leaves behind, before the next run.
void StartCommandRun(CommandSide& command);
// After a run of the driver, and before the first: jobs it held but did not
// finish go back to the queue, in order after every change of theirs.
void RequeueUnfinished(HostSession& session);
// At the end of a run, while the link is still open: a job the driver held
// when it ended (a stop while its answer was awaited, a lost link) is
// finished as the exchange answered, when the host reads its answer on the
// link within a moment. Without an answer, a job whose command never went
// out goes back to the queue with the rest; one the exchange may have acted
// on is never sent again by a stop: it ends failed, its outcome unknown. A
// lost link counts as an answer time-out: the job goes back to be sent
// again while the retries allow, and is then given up as unknown.
void SettleInterruptedJob(HostSession& session);

}  // namespace pbxhost
