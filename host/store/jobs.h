// The job queue: allow and bar jobs waiting for the driver, the ones it
// holds, and how each ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pbxhost {

struct Store;

// Job states: waiting (queued, or put back for a retry), sent (handed to the
// driver), awaiting (sent, the exchange's answer is awaited), done (the
// exchange answered), failed (result holds the driver's code).
//
// How a finished job ended, its outcome: the driver reports no code for a
// change the exchange executed or refused, only its message for the job;
// the other outcomes are the driver's result codes.
inline constexpr char kOutcomeExecuted[] = "executed";               // done: "Promjena kategorije je izvršena"
inline constexpr char kOutcomeRefused[] = "refused";                 // done: the exchange said NOT ACCEPTED
inline constexpr char kOutcomeGivenUp[] = "given up";                // 0001 of pbxhost 0.9: see kOutcomeUnknown
inline constexpr char kOutcomeUnknownCommand[] = "unknown command";  // failed 0003
inline constexpr char kOutcomeUnsafe[] = "unsafe";                   // failed 0004: fields unsafe to send
// Finished, but how cannot be told: also a job given up after its answer
// time-outs (failed 0001), whose change the exchange may have made though
// its answer never came, and one the host ended the same way because it
// stopped, or lost the link once too often, while the answer was awaited.
inline constexpr char kOutcomeUnknown[] = "unknown";

// The outcome a result code stands for; kOutcomeUnknown for any other code.
const char* OutcomeOfResult(const std::string& result);

struct JobRow {
    int64_t id = 0;
    std::string exchange;
    std::string command;
    std::string directory;
    std::string category;
    std::string state;
    int64_t attempts = 0;
    std::string result;
    std::string createdAt;
    std::string updatedAt;
    std::string lastMessage;  // the driver's last message while it handled the job
    std::string outcome;      // empty while the job is not finished
};

// Queues a waiting job; its id in `id`. False with a message.
bool QueueJob(Store& store, const std::string& command, const std::string& directory, const std::string& category,
              int64_t& id, std::string& error);

// What TakeOldestWaitingJob came to.
enum class JobTaking {
    Taken,        // the oldest waiting job is now "sent" and in `job`
    NoneWaiting,  // no job waits (or another host took each one first); `job` left alone
    Failed,       // the database failed; `error` says how
};
// Moves the oldest waiting job to "sent" and hands it out with its attempts.
JobTaking TakeOldestWaitingJob(Store& store, JobRow& job, std::string& error);
// A change of a job's state, as a record, so that one that cannot be
// written at once can wait in the write queue (write_queue.h) and be
// written later with the time it happened.
enum class JobChangeKind {
    PutBack,            // back to waiting after a time-out, with `attempts`
    MarkAwaiting,       // a sent job's answer is awaited
    SetResultCode,      // the driver's result code `result`, before the job ends
    Finish,             // done (`result` empty) or failed with `result`, after `attempts`
    RequeueUnfinished,  // every sent or awaiting job back to waiting (`id` unused)
};
struct JobChange {
    JobChangeKind kind = JobChangeKind::PutBack;
    int64_t id = 0;
    int64_t attempts = 0;
    std::string result;
    std::string at;       // YYYY-MM-DD HH:MM:SS, when it happened
    std::string outcome;  // Finish: how it ended; empty: told by `result` (kOutcomeUnknown without one)
};
// The changes above, each at the time of the call.
// Back to waiting after a time-out, with the attempts counted so far.
bool PutJobBack(Store& store, int64_t id, int64_t attempts, std::string& error);
// A sent job's answer is awaited.
bool MarkJobAwaiting(Store& store, int64_t id, std::string& error);
// An empty result ends the job as done, any other as failed with that code.
bool MarkJobFinished(Store& store, int64_t id, int64_t attempts, const std::string& result, std::string& error);
// Keeps the driver's result code with the job before the job ends.
bool SetJobResultCode(Store& store, int64_t id, const std::string& result, std::string& error);
// Jobs left sent or awaiting when the driver stopped go back to the queue.
bool RequeueUnfinishedJobs(Store& store, std::string& error);
// The number of waiting, sent or awaiting jobs in `count`. False with a message.
bool CountUnfinishedJobs(Store& store, int64_t& count, std::string& error);

}  // namespace pbxhost
