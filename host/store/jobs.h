// The job queue: allow and bar jobs waiting for the driver, the ones it
// holds, and how each ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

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

bool QueueJob(Store& store, const std::string& command, const std::string& directory,
              const std::string& category, int64_t& id, std::string& error);
// 1 the oldest waiting job is now "sent" and in `job`; 0 none waiting; -1 error.
int TakeOldestWaitingJob(Store& store, JobRow& job, std::string& error);
bool PutJobBack(Store& store, int64_t id, int64_t attempts, std::string& error);
bool MarkJobAwaiting(Store& store, int64_t id, std::string& error);
// An empty result ends the job as done, any other as failed with that code.
bool MarkJobFinished(Store& store, int64_t id, int64_t attempts, const std::string& result, std::string& error);
bool SetJobResultCode(Store& store, int64_t id, const std::string& result, std::string& error);
// Jobs left sent or awaiting when the driver stopped go back to the queue.
bool RequeueUnfinishedJobs(Store& store, std::string& error);
// Waiting, sent or awaiting jobs; -1 on error.
int64_t CountUnfinishedJobs(Store& store, std::string& error);

bool ListJobs(Store& store, std::vector<JobRow>& jobs, std::string& error);

}  // namespace pbxhost
