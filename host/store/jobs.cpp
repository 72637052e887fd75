/*
 * Turns each change of a job's state into a JobChange stamped with the current local time and
 * passes it to ApplyJobChange. The last member, the outcome, is left empty here, so it is told by
 * the result code.
 */
#include "host/store/jobs.h"

#include "host/store/store.h"
#include "host/text/date_text.h"

namespace pbxhost {

const char* OutcomeOfResult(const std::string& result) {
    if (result == "0003") return kOutcomeUnknownCommand;
    if (result == "0004") return kOutcomeUnsafe;
    // Any other code ends here, 0001 and an empty result included.
    return kOutcomeUnknown;
}

bool PutJobBack(Store& store, int64_t id, int64_t attempts, std::string& error) {
    return ApplyJobChange(store, {JobChangeKind::PutBack, id, attempts, "", LocalTimeText(), ""}, error);
}

bool MarkJobAwaiting(Store& store, int64_t id, std::string& error) {
    return ApplyJobChange(store, {JobChangeKind::MarkAwaiting, id, 0, "", LocalTimeText(), ""}, error);
}

bool SetJobResultCode(Store& store, int64_t id, const std::string& result, std::string& error) {
    return ApplyJobChange(store, {JobChangeKind::SetResultCode, id, 0, result, LocalTimeText(), ""}, error);
}

bool MarkJobFinished(Store& store, int64_t id, int64_t attempts, const std::string& result, std::string& error) {
    return ApplyJobChange(store, {JobChangeKind::Finish, id, attempts, result, LocalTimeText(), ""}, error);
}

// The id stays 0 because the change covers every sent or awaiting job.
bool RequeueUnfinishedJobs(Store& store, std::string& error) {
    return ApplyJobChange(store, {JobChangeKind::RequeueUnfinished, 0, 0, "", LocalTimeText(), ""}, error);
}

}  // namespace pbxhost
