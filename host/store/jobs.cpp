#include "host/store/jobs.h"

#include "common/messages.h"
#include "host/store/statement.h"
#include "host/text/date_text.h"
#include "host/text/message_text.h"

namespace pbxhost {

const char* const kOutcomeFromHistorySql =
    "CASE"
    " WHEN jobs.state = 'failed' AND jobs.result = '0001' THEN 'given up'"
    " WHEN jobs.state = 'failed' AND jobs.result = '0003' THEN 'unknown command'"
    " WHEN jobs.state = 'failed' AND jobs.result = '0004' THEN 'unsafe'"
    " WHEN jobs.state = 'done' AND EXISTS (SELECT 1 FROM messages m WHERE m.job_id = jobs.id AND m.text = ?101)"
    "  THEN 'executed'"
    " WHEN jobs.state = 'done' AND EXISTS (SELECT 1 FROM messages m WHERE m.job_id = jobs.id AND m.text = ?102)"
    "  THEN 'refused'"
    " WHEN jobs.state IN ('done', 'failed') THEN 'unknown'"
    " END";

void BindOutcomeTexts(Statement& statement) {
    // The driver's own texts, as pbxhost stores its messages.
    statement.bind(101, Windows1250ToUtf8(pbxdrv::messages::kCategoryChanged.c_str()));
    statement.bind(102, Windows1250ToUtf8(pbxdrv::messages::kCategoryRefused.c_str()));
}

const char* OutcomeOfResult(const std::string& result) {
    if (result == "0001") return kOutcomeGivenUp;
    if (result == "0003") return kOutcomeUnknownCommand;
    if (result == "0004") return kOutcomeUnsafe;
    return kOutcomeUnknown;
}

namespace {

JobRow ReadJobRow(const Statement& select) {
    JobRow row;
    row.id = select.integer(0);
    row.command = select.text(1);
    row.directory = select.text(2);
    row.category = select.text(3);
    row.state = select.text(4);
    row.attempts = select.integer(5);
    row.result = select.text(6);
    row.createdAt = select.text(7);
    row.updatedAt = select.text(8);
    row.lastMessage = select.text(9);
    row.outcome = select.text(10);
    return row;
}

}  // namespace

bool QueueJob(Store& store, const std::string& command, const std::string& directory, const std::string& category,
              int64_t& id, std::string& error) {
    Statement insert(store,
                     "INSERT INTO jobs (command, directory, category, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?4)");
    insert.bind(1, command).bind(2, directory).bind(3, category).bind(4, LocalTimeText());
    if (!Execute(store, insert, "cannot queue the job", error)) {
        return false;
    }
    id = sqlite3_last_insert_rowid(store.db);
    return true;
}

JobTaking TakeOldestWaitingJob(Store& store, JobRow& job, std::string& error) {
    // The guard on the state keeps two hosts on one queue from taking the same job.
    for (int tries = 0; tries < 8; ++tries) {
        Statement select(store,
                         "SELECT id, command, directory, category, attempts FROM jobs "
                         "WHERE state = 'waiting' ORDER BY id LIMIT 1");
        const int found = select.step();
        if (found == SQLITE_DONE) {
            return JobTaking::NoneWaiting;
        }
        if (found != SQLITE_ROW) {
            Fail(store, "cannot read the job queue", error);
            return JobTaking::Failed;
        }
        JobRow taken;
        taken.id = select.integer(0);
        taken.command = select.text(1);
        taken.directory = select.text(2);
        taken.category = select.text(3);
        taken.attempts = select.integer(4);
        taken.state = "sent";
        Statement update(store, "UPDATE jobs SET state = 'sent', updated_at = ?2 WHERE id = ?1 AND state = 'waiting'");
        update.bind(1, taken.id).bind(2, LocalTimeText());
        if (!Execute(store, update, "cannot take a job", error)) {
            return JobTaking::Failed;
        }
        if (sqlite3_changes(store.db) == 1) {
            job = taken;
            return JobTaking::Taken;
        }
    }
    return JobTaking::NoneWaiting;
}

bool ApplyJobChange(Store& store, const JobChange& change, std::string& error) {
    switch (change.kind) {
    case JobChangeKind::PutBack: {
        Statement update(store, "UPDATE jobs SET state = 'waiting', attempts = ?2, updated_at = ?3 WHERE id = ?1");
        update.bind(1, change.id).bind(2, change.attempts).bind(3, change.at);
        return Execute(store, update, "cannot put a job back", error);
    }
    case JobChangeKind::MarkAwaiting: {
        Statement update(store, "UPDATE jobs SET state = 'awaiting', updated_at = ?2 WHERE id = ?1 AND state = 'sent'");
        update.bind(1, change.id).bind(2, change.at);
        return Execute(store, update, "cannot mark a job", error);
    }
    case JobChangeKind::SetResultCode: {
        Statement update(store, "UPDATE jobs SET result = ?2, updated_at = ?3 WHERE id = ?1");
        update.bind(1, change.id).bind(2, change.result).bind(3, change.at);
        return Execute(store, update, "cannot record a job's result", error);
    }
    case JobChangeKind::Finish: {
        Statement update(store,
                         "UPDATE jobs SET state = ?2, attempts = ?3, result = ?4, updated_at = ?5, "
                         "finished_at = ?5, outcome = ?6 WHERE id = ?1");
        update.bind(1, change.id).bind(2, std::string(change.result.empty() ? "done" : "failed"));
        update.bind(3, change.attempts);
        if (change.result.empty()) {
            update.bindNull(4);
        } else {
            update.bind(4, change.result);
        }
        update.bind(5, change.at);
        update.bind(6, std::string(!change.outcome.empty() ? change.outcome.c_str()
                                   : change.result.empty() ? kOutcomeUnknown
                                                           : OutcomeOfResult(change.result)));
        return Execute(store, update, "cannot finish a job", error);
    }
    case JobChangeKind::RequeueUnfinished: {
        Statement update(store,
                         "UPDATE jobs SET state = 'waiting', updated_at = ?1 WHERE state IN ('sent', 'awaiting')");
        update.bind(1, change.at);
        return Execute(store, update, "cannot put unfinished jobs back", error);
    }
    }
    error = "unknown job change";
    return false;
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

bool RequeueUnfinishedJobs(Store& store, std::string& error) {
    return ApplyJobChange(store, {JobChangeKind::RequeueUnfinished, 0, 0, "", LocalTimeText(), ""}, error);
}

bool CountUnfinishedJobs(Store& store, int64_t& count, std::string& error) {
    Statement select(store, "SELECT COUNT(*) FROM jobs WHERE state IN ('waiting', 'sent', 'awaiting')");
    if (select.step() != SQLITE_ROW) {
        return Fail(store, "cannot read the job queue", error);
    }
    count = select.integer(0);
    return true;
}

bool ListJobs(Store& store, std::vector<JobRow>& jobs, std::string& error) {
    const std::string outcome = HasAddedColumn(store, "jobs.outcome")
                                    ? std::string("COALESCE(jobs.outcome, ") + kOutcomeFromHistorySql + ", '')"
                                    : std::string("COALESCE(") + kOutcomeFromHistorySql + ", '')";
    const std::string sql =
        "SELECT jobs.id, jobs.command, jobs.directory, jobs.category, jobs.state, jobs.attempts, "
        "COALESCE(jobs.result, ''), jobs.created_at, jobs.updated_at, "
        "COALESCE((SELECT m.text FROM messages m WHERE m.job_id = jobs.id ORDER BY m.id DESC LIMIT 1), ''), " +
        outcome + " FROM jobs ORDER BY jobs.id";
    Statement select(store, sql);
    BindOutcomeTexts(select);
    return ReadRows(store, select, ReadJobRow, jobs, "cannot read the jobs", error);
}

}  // namespace pbxhost
