// The SQLite backend's writes: calls, messages and job changes, in
// transactions of the write queue's size, with the spool's progress.
#include <sys/statvfs.h>

#include <filesystem>

#include <sqlite3.h>

#include "host/store/call_identity.h"
#include "host/store/sqlite/sqlite_backend.h"
#include "host/text/date_text.h"

namespace pbxhost {

namespace {

bool Run(SqliteConnection& store, const char* sql, const char* what, std::string& error) {
    Statement statement(store, sql);
    return Execute(store, statement, what, error);
}

// A write SQLite refuses for what it holds, not for the state of the
// database: trying it again would stop the queue for good.
bool RefusedForGood(SqliteConnection& store) {
    switch (sqlite3_errcode(store.db)) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return true;
    default:
        return false;
    }
}

StoreFailure FailureOf(SqliteConnection& store) {
    switch (sqlite3_errcode(store.db)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreFailure::Busy;
    default:
        return StoreFailure::Unavailable;
    }
}

bool InsertCallRow(Store& store, const CallRow& call, bool& inserted, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    // A call of a known occurrence may be stored already (the same line
    // imported from the trace file); one without gets the next occurrence
    // of its line.
    Statement insert(
        connection, call.traceOccurrence > 0
                        ? "INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at, cost, "
                          "cost_decimals, currency, trace_date, trace_line, trace_key, trace_occurrence) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
                          "ON CONFLICT (trace_key, trace_occurrence) DO NOTHING"
                        : "INSERT INTO calls (exchange, start, duration_s, calling, called, pulses, received_at, cost, "
                          "cost_decimals, currency, trace_date, trace_line, trace_key, trace_occurrence) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                          "CASE WHEN ?13 IS NULL THEN NULL ELSE (SELECT COALESCE(MAX(trace_occurrence), 0) + 1 "
                          "FROM calls WHERE trace_key = ?13) END)");
    insert.bindKept(1, store.exchange).bindKept(2, call.start).bind(3, call.durationS);
    insert.bindKept(4, call.calling).bindKept(5, call.called).bind(6, call.pulses).bindKept(7, call.receivedAt);
    if (call.cost) {
        insert.bind(8, *call.cost).bind(9, static_cast<int64_t>(call.costDecimals)).bindKept(10, call.currency);
    } else {
        insert.bindNull(8).bindNull(9).bindNull(10);
    }
    if (call.traceLine.empty()) {
        insert.bindNull(11).bindNull(12).bindNull(13).bindNull(14);
    } else {
        const CallKey key = MakeCallKey(store.exchange, call.traceDate, call.traceLine);
        insert.bindKept(11, call.traceDate).bindKept(12, call.traceLine).bindBlob(13, key.data(), key.size());
        if (call.traceOccurrence > 0) {
            insert.bind(14, call.traceOccurrence);
        }
    }
    if (!Execute(connection, insert, "cannot store a call", error)) {
        return false;
    }
    inserted = sqlite3_changes(connection.db) == 1;
    return true;
}

bool InsertMessageRow(Store& store, const MessageRow& message, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement insert(connection,
                     "INSERT INTO messages (exchange, stamp, text, job_id, logged_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bindKept(1, store.exchange).bindKept(2, message.stamp).bindKept(3, message.text);
    insert.bindKept(5, message.loggedAt);
    if (message.jobId > 0) {
        insert.bind(4, message.jobId);
    } else {
        insert.bindNull(4);
    }
    return Execute(connection, insert, "cannot store a message", error);
}

bool ApplyJobChangeRow(SqliteConnection& store, const JobChange& change, const std::string& exchange,
                       std::string& error) {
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
        // Only this host's exchange: another exchange's host holds its own jobs.
        Statement update(store,
                         "UPDATE jobs SET state = 'waiting', updated_at = ?1 "
                         "WHERE exchange = ?2 AND state IN ('sent', 'awaiting')");
        update.bind(1, change.at).bind(2, exchange);
        return Execute(store, update, "cannot put unfinished jobs back", error);
    }
    }
    error = "unknown job change";
    return false;
}

bool WriteOne(Store& store, const PendingWrite& write, BatchOutcome& outcome, std::string& error) {
    switch (write.kind) {
    case WriteKind::Call: {
        bool inserted = false;
        if (!InsertCallRow(store, write.call, inserted, error)) {
            return false;
        }
        ++(inserted ? outcome.calls : outcome.callsStoredBefore);
        return true;
    }
    case WriteKind::Message:
        return InsertMessageRow(store, write.message, error);
    case WriteKind::JobChange:
        return ApplyJobChangeRow(SqliteOf(store), write.job, store.exchange, error);
    }
    return false;
}

void RollBack(SqliteConnection& store) {
    if (sqlite3_get_autocommit(store.db) == 0) {
        sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// Below this much free space on the database's disk, the log is kept
// small: SQLite lets it grow to about 4 MB before taking it back into the
// database, and a log that has taken the last free space leaves its own
// checkpoint no room to grow the database into, so nothing is stored again
// until space is made elsewhere.
constexpr unsigned long long kRoomBytes = 64ULL << 20;

// Whether the database's disk is short of space now; what it was when the
// disk cannot be asked.
bool SpaceShort(const SqliteConnection& store) {
    const std::string directory = std::filesystem::path(store.path).parent_path().string();
    struct statvfs space {};
    if (statvfs(directory.empty() ? "." : directory.c_str(), &space) != 0) {
        return store.spaceShort;
    }
    return static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < kRoomBytes;
}

// Takes the log back into the database and cuts it to nothing, so that
// the room it held is free again: space freed goes first to emptying the
// log, where a transaction tried first would grow the log into it and
// leave the checkpoint none. False when the checkpoint could not finish
// for lack of space (the log still holds rows the database has no room
// for); a reader that keeps an old snapshot only delays the cut.
bool EmptyTheLog(SqliteConnection& store, std::string& error) {
    const int result = sqlite3_wal_checkpoint_v2(store.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (result == SQLITE_OK || result == SQLITE_BUSY || result == SQLITE_LOCKED) {
        return true;
    }
    error = "cannot take the log back into the database in " + store.path + ": " + sqlite3_errstr(result);
    return false;
}

bool Failed(SqliteConnection& store, BatchOutcome& outcome, bool ownTransaction) {
    outcome.failure = FailureOf(store);
    const bool full = sqlite3_errcode(store.db) == SQLITE_FULL;
    if (ownTransaction) {
        RollBack(store);
    }
    if (full && ownTransaction) {
        // The log keeps every page it ever held until a checkpoint: cut to
        // nothing, it gives the next transaction the room this one took.
        std::string ignored;
        EmptyTheLog(store, ignored);
        store.spaceShort = true;
    }
    outcome.committed = false;
    outcome.calls = 0;
    outcome.callsStoredBefore = 0;
    outcome.dropped = 0;
    return false;
}

// The report's day sums take the calls stored past them once there are a
// thousand or so: folding a few calls at every commit would cost a replay
// a third of its time, and a report adds the calls not summed yet itself.
constexpr int64_t kCallsSummedAtOnce = 1000;

bool SumCallsWhenMany(SqliteConnection& connection, int64_t stored, std::string& error) {
    if (connection.unsummedCalls < 0) {
        Statement count(connection,
                        "SELECT (SELECT COALESCE(MAX(id), 0) FROM calls) - summed_through FROM call_days_mark");
        if (count.step() != SQLITE_ROW) {
            return Fail(connection, "cannot read how far the calls' days are summed", error);
        }
        connection.unsummedCalls = count.integer(0);
    } else {
        connection.unsummedCalls += stored;
    }
    if (connection.unsummedCalls < kCallsSummedAtOnce) {
        return true;
    }
    Statement fold(connection, kFoldNewCallsIntoDays);
    Statement mark(connection, kMoveDaysMark);
    if (!Execute(connection, fold, "cannot sum the calls' days", error) ||
        !Execute(connection, mark, "cannot sum the calls' days", error)) {
        return false;
    }
    connection.unsummedCalls = 0;
    return true;
}

}  // namespace

bool SqliteWriteBatch(Store& store, const PendingWrite* writes, size_t count, const SpoolProgress& progress,
                      BatchOutcome& outcome) {
    SqliteConnection& connection = SqliteOf(store);
    outcome = BatchOutcome{};
    // Within a transaction the caller opened, the writes join it.
    const bool ownTransaction = sqlite3_get_autocommit(connection.db) != 0;
    if (ownTransaction && !connection.spaceShort) {
        // Looked at before every transaction, not only after one failed: a
        // store opened on a disk that is nearly full (a start after an
        // outage) must keep its log small from its first write.
        connection.spaceShort = SpaceShort(connection);
    }
    if (connection.spaceShort && ownTransaction && !EmptyTheLog(connection, outcome.error)) {
        // A transaction now would only grow the log further into the space
        // the checkpoint needs: the writes wait (in the spool) for room.
        outcome.failure = StoreFailure::Unavailable;
        return false;
    }
    if (ownTransaction && !Run(connection, "BEGIN IMMEDIATE", "cannot start writing", outcome.error)) {
        return Failed(connection, outcome, true);
    }
    for (size_t index = 0; index < count; ++index) {
        std::string error;
        if (!WriteOne(store, writes[index], outcome, error)) {
            if (!RefusedForGood(connection)) {
                outcome.error = error;
                return Failed(connection, outcome, ownTransaction);
            }
            if (outcome.dropped++ == 0) {
                outcome.droppedError = error;
            }
        }
    }
    if (outcome.calls > 0 && !SumCallsWhenMany(connection, outcome.calls, outcome.error)) {
        return Failed(connection, outcome, ownTransaction);
    }
    if (!progress.spool.empty()) {
        Statement note(connection,
                       "INSERT INTO spool_progress (spool, written) VALUES (?1, ?2) "
                       "ON CONFLICT (spool) DO UPDATE SET written = excluded.written");
        note.bindKept(1, progress.spool).bind(2, progress.written);
        if (!Execute(connection, note, "cannot note the spool's progress", outcome.error)) {
            return Failed(connection, outcome, ownTransaction);
        }
    }
    if (ownTransaction && !Run(connection, "COMMIT", "cannot commit", outcome.error)) {
        return Failed(connection, outcome, ownTransaction);
    }
    outcome.committed = true;
    connection.written = connection.written || count > 0 || !progress.spool.empty();
    if (connection.spaceShort && ownTransaction) {
        // Taken back at once, the log starts again from its beginning at the
        // next transaction instead of growing.
        sqlite3_exec(connection.db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
        // Once there is room again, the log grows as it likes.
        connection.spaceShort = SpaceShort(connection);
    }
    return true;
}

bool SqliteReadSpoolProgress(Store& store, const std::string& spool, int64_t& written, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, "SELECT written FROM spool_progress WHERE spool = ?1");
    select.bind(1, spool);
    const int step = select.step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        return Fail(connection, "cannot read how far the spool was written", error);
    }
    written = step == SQLITE_ROW ? select.integer(0) : 0;
    return true;
}

bool SqliteForgetSpoolProgress(Store& store, const std::string& spool, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement forget(connection, "DELETE FROM spool_progress WHERE spool = ?1");
    forget.bind(1, spool);
    return Execute(connection, forget, "cannot forget a spool", error);
}

bool SqliteQueueJob(Store& store, const std::string& command, const std::string& directory, const std::string& category,
                    int64_t& id, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement insert(connection,
                     "INSERT INTO jobs (exchange, command, directory, category, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
    insert.bind(1, store.exchange).bind(2, command).bind(3, directory).bind(4, category);
    insert.bind(5, LocalTimeText());
    if (!Execute(connection, insert, "cannot queue the job", error)) {
        return false;
    }
    id = sqlite3_last_insert_rowid(connection.db);
    connection.written = true;
    return true;
}

JobTaking SqliteTakeOldestWaitingJob(Store& store, JobRow& job, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    // One statement, so it takes the write lock at once: a read that went
    // on to write could find another connection's commit in between and
    // fail without waiting. Two hosts on one queue never take the same job.
    Statement take(connection,
                   "UPDATE jobs SET state = 'sent', updated_at = ?2 WHERE id = "
                   "(SELECT id FROM jobs WHERE exchange = ?1 AND state = 'waiting' ORDER BY id LIMIT 1) "
                   "RETURNING id, command, directory, category, attempts");
    take.bindKept(1, store.exchange).bind(2, LocalTimeText());
    const int step = take.step();
    if (step == SQLITE_DONE) {
        return JobTaking::NoneWaiting;
    }
    if (step != SQLITE_ROW) {
        Fail(connection, "cannot take a job", error);
        return JobTaking::Failed;
    }
    job = JobRow{};
    job.id = take.integer(0);
    job.exchange = store.exchange;
    job.command = take.text(1);
    job.directory = take.text(2);
    job.category = take.text(3);
    job.attempts = take.integer(4);
    job.state = "sent";
    // The change is committed once the statement is done.
    if (take.step() != SQLITE_DONE) {
        Fail(connection, "cannot take a job", error);
        return JobTaking::Failed;
    }
    connection.written = true;
    return JobTaking::Taken;
}

bool SqliteWriteLinkStatus(Store& store, const LinkStatusRow& status, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement upsert(connection,
                     "INSERT INTO link_status (exchange, mode, link, host, process, started_at, updated_at, link_up, "
                     "last_record_at, calls_today, queue_depth, spool_depth, last_error) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULLIF(?9, ''), ?10, ?11, ?12, NULLIF(?13, '')) "
                     "ON CONFLICT (exchange, mode, link) DO UPDATE SET host = excluded.host, "
                     "process = excluded.process, started_at = excluded.started_at, updated_at = excluded.updated_at, "
                     "link_up = excluded.link_up, last_record_at = excluded.last_record_at, "
                     "calls_today = excluded.calls_today, queue_depth = excluded.queue_depth, "
                     "spool_depth = excluded.spool_depth, last_error = excluded.last_error");
    upsert.bindKept(1, status.exchange).bindKept(2, status.mode).bindKept(3, status.link).bindKept(4, status.host);
    upsert.bind(5, status.process).bindKept(6, status.startedAt).bindKept(7, status.updatedAt);
    upsert.bind(8, static_cast<int64_t>(status.linkUp ? 1 : 0)).bindKept(9, status.lastRecordAt);
    upsert.bind(10, status.callsToday).bind(11, status.queueDepth).bind(12, status.spoolDepth);
    upsert.bindKept(13, status.lastError);
    return Execute(connection, upsert, "cannot write the link's status", error);
}

bool SqliteWriteAlerts(Store& store, const std::vector<AlertRow>& alerts, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    if (!Run(connection, "BEGIN IMMEDIATE", "cannot start writing", error)) {
        RollBack(connection);
        return false;
    }
    for (const AlertRow& alert : alerts) {
        Statement insert(
            connection,
            "INSERT INTO alerts (exchange, alert_id, at, rule, kind, severity, state, subject, text, body) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (alert_id) DO NOTHING");
        insert.bindKept(1, store.exchange).bindKept(2, alert.alertId).bindKept(3, alert.at).bindKept(4, alert.rule);
        insert.bindKept(5, alert.kind).bindKept(6, alert.severity).bindKept(7, alert.state);
        insert.bindKept(8, alert.subject).bindKept(9, alert.text).bindKept(10, alert.body);
        if (!Execute(connection, insert, "cannot store an alert", error)) {
            RollBack(connection);
            return false;
        }
    }
    if (!Run(connection, "COMMIT", "cannot commit", error)) {
        RollBack(connection);
        return false;
    }
    return true;
}

bool SqliteCountUnfinishedJobs(Store& store, int64_t& count, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection,
                     "SELECT COUNT(*) FROM jobs WHERE exchange = ?1 AND state IN ('waiting', 'sent', 'awaiting')");
    select.bindKept(1, store.exchange);
    if (select.step() != SQLITE_ROW) {
        return Fail(connection, "cannot read the job queue", error);
    }
    count = select.integer(0);
    return true;
}

}  // namespace pbxhost
