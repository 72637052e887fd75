// pbxhost's SQLite database: the stored calls, the job queue and the
// driver's messages. Every statement takes its values as bound parameters,
// and every change is its own transaction, committed before the function
// returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace pbxhost {

struct Store {
    sqlite3* db = nullptr;
    std::string path;
};

struct CallRow {
    int64_t id = 0;
    std::string start;      // YYYY-MM-DD HH:MM:SS
    int64_t durationS = 0;
    std::string calling;
    std::string called;
    int64_t pulses = 0;
    std::string receivedAt; // YYYY-MM-DD HH:MM:SS, when the host stored it
};

// Job states: waiting (queued, or put back for a retry), sent (handed to the
// driver), awaiting (sent, the exchange's answer is awaited), done (the
// exchange answered), failed (result holds the driver's code).
struct JobRow {
    int64_t id = 0;
    std::string command;
    std::string directory;
    std::string category;
    std::string state;
    int64_t attempts = 0;
    std::string result;
    std::string createdAt;
    std::string updatedAt;
    std::string lastMessage; // the driver's last message while it handled the job
};

struct ReportRow {
    std::string day; // empty unless the report is per day
    std::string calling;
    int64_t calls = 0;
    int64_t durationS = 0;
    int64_t pulses = 0;
};

// Opens (creating it when missing) and brings the schema up to date.
bool OpenStore(const std::string& path, Store& store, std::string& error);
// Opens an existing database for looking only: nothing is created or
// changed, so a listing run in the wrong directory leaves no empty file.
bool OpenStoreForReading(const std::string& path, Store& store, std::string& error);
void CloseStore(Store& store);

bool InsertCall(Store& store, const CallRow& call, std::string& error);
// jobId 0: the message belongs to no job.
bool InsertMessage(Store& store, const std::string& stamp, const std::string& text, int64_t jobId,
                   std::string& error);

bool QueueJob(Store& store, const std::string& command, const std::string& directory,
              const std::string& category, int64_t& id, std::string& error);
// 1 the oldest waiting job is now "sent" and in `job`; 0 none waiting; -1 error.
int TakeOldestWaitingJob(Store& store, JobRow& job, std::string& error);
bool PutJobBack(Store& store, int64_t id, int64_t attempts, std::string& error);
bool MarkJobAwaiting(Store& store, int64_t id, std::string& error);
// An empty result ends the job as done, any other as failed with that code.
bool EndJob(Store& store, int64_t id, int64_t attempts, const std::string& result, std::string& error);
bool SetJobResultCode(Store& store, int64_t id, const std::string& result, std::string& error);
// Jobs left sent or awaiting when the driver stopped go back to the queue.
bool RequeueUnfinishedJobs(Store& store, std::string& error);
// Waiting, sent or awaiting jobs; -1 on error.
int64_t CountUnfinishedJobs(Store& store, std::string& error);

bool ListCalls(Store& store, std::vector<CallRow>& calls, std::string& error);
bool ListJobs(Store& store, std::vector<JobRow>& jobs, std::string& error);
bool BuildReport(Store& store, bool perDay, std::vector<ReportRow>& rows, std::string& error);

}  // namespace pbxhost
