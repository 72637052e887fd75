// The PostgreSQL backend's writes: calls, messages and job changes in
// transactions of the write queue's size, with the spool's progress.
//
// A transaction goes to the server in one round trip (a pipeline). When
// the server refuses one of its writes for what it holds, the transaction
// is rolled back and done again a statement at a time, each write under a
// savepoint of its own, so that the refused write alone is left out (and
// counted) and the rest commits, as in the SQLite store.
//
// A call of a traced line takes the line's lock first, so that hosts
// storing the same line at once (a recording and an import) get
// occurrences of their own one after the other.
//
// Every transaction also counts itself in this store's own row of
// spool_progress (its commit mark). When the connection fails after the
// COMMIT was sent, whether it was done is read from that row on the next
// write, and the writes it holds are not written twice.
#include <sodium.h>

#include "host/store/call_identity.h"
#include "host/store/postgres/postgres_backend.h"
#include "host/text/date_text.h"

namespace pbxhost {

namespace {

// How often a call of the next occurrence is tried again when another
// host stored the same line's next occurrence at the same moment.
constexpr int kOccurrenceTries = 8;

const char* WhatFails(WriteKind kind) {
    switch (kind) {
    case WriteKind::Call:
        return "cannot store a call";
    case WriteKind::Message:
        return "cannot store a message";
    case WriteKind::JobChange:
        return "cannot change a job";
    }
    return "cannot write";
}

void BindCall(const Store& store, const CallRow& call, PostgresValues& values) {
    values.text(store.exchange).text(call.start).integer(call.durationS).text(call.calling).text(call.called);
    values.integer(call.pulses).text(call.receivedAt);
    if (call.cost) {
        values.integer(*call.cost).integer(call.costDecimals).text(call.currency);
    } else {
        values.nullInteger().nullInteger().nullText();
    }
    if (call.traceLine.empty()) {
        values.nullText().nullText().nullBytes();
    } else {
        const CallKey key = MakeCallKey(store.exchange, call.traceDate, call.traceLine);
        values.text(call.traceDate).text(call.traceLine).bytes(key.data(), key.size());
    }
    if (call.traceOccurrence > 0) {
        if (call.traceLine.empty()) {
            values.nullInteger();
        } else {
            values.integer(call.traceOccurrence);
        }
    }
}

const std::string& FinishedState(const JobChange& change) {
    static const std::string kDone = "done";
    static const std::string kFailed = "failed";
    return change.result.empty() ? kDone : kFailed;
}

// The statement of one write, its values in `values`.
PostgresStatement StatementOf(const Store& store, const PendingWrite& write, PostgresValues& values) {
    PostgresStatement statement;
    statement.values = &values;
    switch (write.kind) {
    case WriteKind::Call:
        statement.prepared =
            write.call.traceOccurrence > 0 ? Prepared::InsertCallOfOccurrence : Prepared::InsertCallNextOccurrence;
        BindCall(store, write.call, values);
        break;
    case WriteKind::Message:
        statement.prepared = Prepared::InsertMessage;
        values.text(store.exchange).text(write.message.stamp).text(write.message.text);
        if (write.message.jobId > 0) {
            values.integer(write.message.jobId);
        } else {
            values.nullInteger();
        }
        values.text(write.message.loggedAt);
        break;
    case WriteKind::JobChange: {
        const JobChange& change = write.job;
        switch (change.kind) {
        case JobChangeKind::PutBack:
            statement.prepared = Prepared::PutJobBack;
            values.integer(change.id).integer(change.attempts).text(change.at);
            break;
        case JobChangeKind::MarkAwaiting:
            statement.prepared = Prepared::MarkJobAwaiting;
            values.integer(change.id).text(change.at);
            break;
        case JobChangeKind::SetResultCode:
            statement.prepared = Prepared::SetJobResult;
            values.integer(change.id).text(change.result).text(change.at);
            break;
        case JobChangeKind::Finish: {
            statement.prepared = Prepared::FinishJob;
            values.integer(change.id).text(FinishedState(change)).integer(change.attempts);
            if (change.result.empty()) {
                values.nullText();
            } else {
                values.text(change.result);
            }
            static const std::string kUnknown = kOutcomeUnknown;
            static const std::string kGivenUp = kOutcomeGivenUp;
            static const std::string kUnknownCommand = kOutcomeUnknownCommand;
            static const std::string kUnsafe = kOutcomeUnsafe;
            const std::string* outcome = &change.outcome;
            if (change.outcome.empty()) {
                const std::string told = change.result.empty() ? kOutcomeUnknown : OutcomeOfResult(change.result);
                outcome = told == kGivenUp          ? &kGivenUp
                          : told == kUnknownCommand ? &kUnknownCommand
                          : told == kUnsafe         ? &kUnsafe
                                                    : &kUnknown;
            }
            values.text(change.at).text(*outcome);
            break;
        }
        case JobChangeKind::RequeueUnfinished:
            statement.prepared = Prepared::RequeueUnfinishedJobs;
            values.text(change.at).text(store.exchange);
            break;
        }
        break;
    }
    }
    return statement;
}

// A call of a traced line first takes the line's lock (postgres_connection.cpp):
// false for any other write.
bool LockOf(const Store& store, const PendingWrite& write, PostgresStatement& lock, PostgresValues& values) {
    if (write.kind != WriteKind::Call || write.call.traceLine.empty()) {
        return false;
    }
    const CallKey key = MakeCallKey(store.exchange, write.call.traceDate, write.call.traceLine);
    uint64_t bits = 0;
    for (size_t index = 0; index < sizeof bits; ++index) {
        bits = bits << 8 | key[index];
    }
    values.integer(static_cast<int64_t>(bits));
    lock.prepared = Prepared::LockCallIdentity;
    lock.values = &values;
    return true;
}

PostgresStatement Text(const char* sql) {
    PostgresStatement statement;
    statement.sql = sql;
    return statement;
}

// Whether two writes are the same write (their spool numbers aside).
bool SameWrite(const PendingWrite& one, const PendingWrite& other) {
    if (one.kind != other.kind) {
        return false;
    }
    switch (one.kind) {
    case WriteKind::Call: {
        const CallRow& a = one.call;
        const CallRow& b = other.call;
        return a.start == b.start && a.durationS == b.durationS && a.calling == b.calling && a.called == b.called &&
               a.pulses == b.pulses && a.receivedAt == b.receivedAt && a.cost == b.cost &&
               a.costDecimals == b.costDecimals && a.currency == b.currency && a.traceDate == b.traceDate &&
               a.traceLine == b.traceLine && a.traceOccurrence == b.traceOccurrence;
    }
    case WriteKind::Message:
        return one.message.stamp == other.message.stamp && one.message.text == other.message.text &&
               one.message.jobId == other.message.jobId && one.message.loggedAt == other.message.loggedAt;
    case WriteKind::JobChange:
        return one.job.kind == other.job.kind && one.job.id == other.job.id && one.job.attempts == other.job.attempts &&
               one.job.result == other.job.result && one.job.at == other.job.at && one.job.outcome == other.job.outcome;
    }
    return false;
}

struct Batch {
    Store& store;
    PostgresConnection& connection;
    const PendingWrite* writes;
    size_t count;
    const SpoolProgress& progress;
    BatchOutcome& outcome;
};

bool Fail(Batch& batch, const char* what, const PostgresResult& result) {
    RollBackPostgres(batch.connection);
    batch.outcome = BatchOutcome{};
    batch.outcome.failure =
        StoreFailureOf(result.fault == PostgresFault::None ? PostgresFault::Unavailable : result.fault);
    batch.outcome.error = PostgresFailure(batch.connection, what, result);
    return false;
}

// The COMMIT was sent and its answer lost with the connection: kept, to be
// told done or not done by the commit mark on the next write.
bool CommitUncertain(Batch& batch, const PostgresResult& result) {
    PostgresConnection& connection = batch.connection;
    connection.commitUncertain = true;
    connection.uncertainCommit = connection.commits + 1;
    connection.abandonedPid = connection.backendPid;
    connection.abandonedStart = connection.backendStart;
    connection.uncertainWrites.assign(batch.writes, batch.writes + batch.count);
    return Fail(batch, "cannot commit", result);
}

// The statements that end every transaction: the spool's progress, the
// commit mark, and COMMIT when the transaction was begun (a pipeline's own
// transaction ends where the pipeline does).
void AddEnding(Batch& batch, std::vector<PostgresStatement>& statements, std::vector<PostgresValues>& values,
               bool begun) {
    if (!batch.progress.spool.empty()) {
        values.emplace_back();
        values.back().text(batch.progress.spool).integer(batch.progress.written);
        statements.push_back({Prepared::NoteSpoolProgress, "", &values.back()});
    }
    values.emplace_back();
    values.back().text(batch.connection.commitMark).integer(batch.connection.commits + 1);
    statements.push_back({Prepared::NoteSpoolProgress, "", &values.back()});
    if (begun) {
        statements.push_back(Text("COMMIT"));
    }
}

void Committed(Batch& batch) {
    ++batch.connection.commits;
    batch.outcome.committed = true;
    batch.outcome.failure = StoreFailure::None;
    batch.connection.written = true;
}

void CountCall(Batch& batch, const PendingWrite& write, int64_t affected) {
    if (write.kind == WriteKind::Call) {
        ++(affected > 0 ? batch.outcome.calls : batch.outcome.callsStoredBefore);
    }
}

// The messages from `begin` to `end` as the values of one statement;
// false when their texts cannot travel so (a NUL byte: the statement of
// each one will refuse it).
bool BindMessages(const Batch& batch, size_t begin, size_t end, PostgresValues& values) {
    std::vector<const std::string*> stamps, texts, loggedAt;
    std::vector<int64_t> jobs;
    for (size_t index = begin; index < end; ++index) {
        const MessageRow& message = batch.writes[index].message;
        stamps.push_back(&message.stamp);
        texts.push_back(&message.text);
        jobs.push_back(message.jobId > 0 ? message.jobId : 0);
        loggedAt.push_back(&message.loggedAt);
    }
    std::string stampArray, textArray, loggedArray;
    if (!TextArray(stamps, stampArray) || !TextArray(texts, textArray) || !TextArray(loggedAt, loggedArray)) {
        return false;
    }
    values.text(batch.store.exchange).textArray(std::move(stampArray)).textArray(std::move(textArray));
    values.integerArray(IntegerArray(jobs)).textArray(std::move(loggedArray));
    return true;
}

enum class Attempt { Done, Failed, WriteRefused };

// The whole transaction in one round trip: a pipeline without BEGIN is one
// transaction, committed at its end.
Attempt WriteAtOnce(Batch& batch) {
    std::vector<PostgresValues> values;
    values.reserve(3 * batch.count + 2);
    std::vector<PostgresStatement> statements;
    statements.reserve(2 * batch.count + 4);
    std::vector<size_t> position(batch.count);  // each write's statement among them
    for (size_t index = 0; index < batch.count; ++index) {
        size_t end = index;
        while (end < batch.count && batch.writes[end].kind == WriteKind::Message) {
            ++end;
        }
        values.emplace_back();
        if (end - index >= 2 && BindMessages(batch, index, end, values.back())) {
            for (; index < end; ++index) {
                position[index] = statements.size();
            }
            --index;
            statements.push_back({Prepared::InsertMessages, "", &values.back()});
            continue;
        }
        values.emplace_back();
        PostgresStatement lock;
        if (LockOf(batch.store, batch.writes[index], lock, values.back())) {
            statements.push_back(lock);
            values.emplace_back();
        }
        position[index] = statements.size();
        statements.push_back(StatementOf(batch.store, batch.writes[index], values.back()));
    }
    AddEnding(batch, statements, values, false);
    std::vector<PostgresResult> results;
    PostgresResult failure;
    if (RunPostgresPipeline(batch.connection, statements, results, failure)) {
        for (size_t index = 0; index < batch.count; ++index) {
            CountCall(batch, batch.writes[index], results[position[index]].affected);
        }
        Committed(batch);
        return Attempt::Done;
    }
    if (batch.connection.pg == nullptr) {
        // The connection failed: the commit is not done when the server
        // refused a statement, and unknown when the answers were lost.
        bool refusedBefore = false;
        for (const PostgresResult& result : results) {
            refusedBefore = refusedBefore || !result.sqlState.empty();
        }
        if (!refusedBefore) {
            CommitUncertain(batch, failure);
            return Attempt::Failed;
        }
    }
    // Which write failed, and whether for what it holds.
    for (size_t index = 0; index < batch.count; ++index) {
        const PostgresResult& result = results[position[index]];
        if (!result.ok && !result.sqlState.empty()) {
            // Refused for good, or (a unique violation of a call of the next
            // occurrence) another host storing the same line just then: the
            // savepoints tell which.
            if (result.fault == PostgresFault::Refused && batch.connection.pg != nullptr) {
                RollBackPostgres(batch.connection);
                return Attempt::WriteRefused;
            }
            Fail(batch, WhatFails(batch.writes[index].kind), result);
            return Attempt::Failed;
        }
    }
    Fail(batch, "cannot write", failure);
    return Attempt::Failed;
}

bool RunText(PostgresConnection& connection, const char* sql, PostgresResult& result) {
    return RunPostgresText(connection, sql, result);
}

// One write under its own savepoint: false with `result` when the
// transaction cannot go on; a write refused for what it holds is rolled
// back to its savepoint and counted.
bool WriteUnderSavepoint(Batch& batch, const PendingWrite& write, PostgresResult& result) {
    PostgresConnection& connection = batch.connection;
    for (int tries = 0; tries < kOccurrenceTries; ++tries) {
        if (!RunText(connection, "SAVEPOINT pbxhost_write", result)) {
            return false;
        }
        PostgresValues lockValues;
        PostgresStatement lock;
        if (LockOf(batch.store, write, lock, lockValues) && !RunPostgres(connection, lock, result)) {
            return false;
        }
        PostgresValues values;
        const PostgresStatement statement = StatementOf(batch.store, write, values);
        if (RunPostgres(connection, statement, result)) {
            CountCall(batch, write, result.affected);
            return RunText(connection, "RELEASE SAVEPOINT pbxhost_write", result);
        }
        if (result.fault != PostgresFault::Refused || connection.pg == nullptr) {
            return false;
        }
        const PostgresResult refused = result;
        if (!RunText(connection, "ROLLBACK TO SAVEPOINT pbxhost_write", result)) {
            return false;
        }
        // Another host stored this line's next occurrence first: the next
        // try reads the occurrence again.
        const bool raced = refused.sqlState == "23505" && statement.prepared == Prepared::InsertCallNextOccurrence;
        if (!raced) {
            if (batch.outcome.dropped++ == 0) {
                batch.outcome.droppedError = PostgresFailure(connection, WhatFails(write.kind), refused);
            }
            return true;
        }
    }
    result.message = "the line's next occurrence was taken " + std::to_string(kOccurrenceTries) + " times over";
    result.fault = PostgresFault::Busy;
    return false;
}

// The transaction a statement at a time, each write under a savepoint.
bool WriteOneByOne(Batch& batch) {
    PostgresConnection& connection = batch.connection;
    PostgresResult result;
    if (!RunText(connection, "BEGIN", result)) {
        return Fail(batch, "cannot start writing", result);
    }
    for (size_t index = 0; index < batch.count; ++index) {
        if (!WriteUnderSavepoint(batch, batch.writes[index], result)) {
            return Fail(batch, WhatFails(batch.writes[index].kind), result);
        }
    }
    std::vector<PostgresValues> values;
    values.reserve(2);
    std::vector<PostgresStatement> ending;
    AddEnding(batch, ending, values, true);
    for (size_t index = 0; index + 1 < ending.size(); ++index) {
        if (!RunPostgres(connection, ending[index], result)) {
            return Fail(batch, "cannot note the spool's progress", result);
        }
    }
    if (!RunPostgres(connection, ending.back(), result)) {
        return connection.pg == nullptr ? CommitUncertain(batch, result) : Fail(batch, "cannot commit", result);
    }
    Committed(batch);
    return true;
}

// After a commit whose answer was lost: how many of `writes` it holds
// (when it was done, and `writes` start with its writes), or false when
// that cannot be read now.
bool WritesDoneBefore(Batch& batch, size_t& done, PostgresResult& result) {
    PostgresConnection& connection = batch.connection;
    done = 0;
    if (!EndAbandonedBackend(connection, result)) {
        return false;
    }
    PostgresValues values;
    values.text(connection.commitMark);
    PostgresStatement select;
    select.sql = "SELECT written FROM spool_progress WHERE spool = $1";
    select.values = &values;
    int64_t mark = 0;
    if (!RunPostgres(connection, select, result, [&mark](const PGresult* rows, int row) {
            mark = PostgresInteger(rows, row, 0);
            return true;
        })) {
        return false;
    }
    const std::vector<PendingWrite>& kept = connection.uncertainWrites;
    if (mark >= connection.uncertainCommit) {
        connection.commits = mark;
        bool same = kept.size() <= batch.count;
        for (size_t index = 0; same && index < kept.size(); ++index) {
            same = SameWrite(kept[index], batch.writes[index]);
        }
        done = same ? kept.size() : 0;
    } else {
        connection.commits = connection.uncertainCommit - 1;
    }
    connection.commitUncertain = false;
    connection.uncertainWrites.clear();
    return true;
}

}  // namespace

bool PostgresWriteBatch(Store& store, const PendingWrite* writes, size_t count, const SpoolProgress& progress,
                        BatchOutcome& outcome) {
    PostgresConnection& connection = PostgresOf(store);
    outcome = BatchOutcome{};
    Batch batch{store, connection, writes, count, progress, outcome};
    PostgresResult result;
    if (!EnsurePostgresConnection(connection, result)) {
        return Fail(batch, "cannot reach the database", result);
    }
    if (connection.commitUncertain) {
        size_t done = 0;
        if (!WritesDoneBefore(batch, done, result)) {
            return Fail(batch, "cannot tell whether the last commit was done", result);
        }
        for (size_t index = 0; index < done; ++index) {
            CountCall(batch, writes[index], 1);
        }
        batch.writes += done;
        batch.count -= done;
    }
    switch (WriteAtOnce(batch)) {
    case Attempt::Done:
        return true;
    case Attempt::Failed:
        return false;
    case Attempt::WriteRefused:
        break;
    }
    return WriteOneByOne(batch);
}

bool PostgresReadSpoolProgress(Store& store, const std::string& spool, int64_t& written, std::string& error) {
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    PostgresValues values;
    values.text(spool);
    PostgresStatement select;
    select.sql = "SELECT written FROM spool_progress WHERE spool = $1";
    select.values = &values;
    written = 0;
    if (!EnsurePostgresConnection(connection, result) ||
        !RunPostgres(connection, select, result, [&written](const PGresult* rows, int row) {
            written = PostgresInteger(rows, row, 0);
            return true;
        })) {
        error = PostgresFailure(connection, "cannot read how far the spool was written", result);
        return false;
    }
    return true;
}

bool PostgresForgetSpoolProgress(Store& store, const std::string& spool, std::string& error) {
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    PostgresValues values;
    values.text(spool);
    PostgresStatement forget;
    forget.sql = "DELETE FROM spool_progress WHERE spool = $1";
    forget.values = &values;
    if (!EnsurePostgresConnection(connection, result) || !RunPostgres(connection, forget, result)) {
        error = PostgresFailure(connection, "cannot forget a spool", result);
        return false;
    }
    return true;
}

bool PostgresQueueJob(Store& store, const std::string& command, const std::string& directory,
                      const std::string& category, int64_t& id, std::string& error) {
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    const std::string now = LocalTimeText();
    PostgresValues values;
    values.text(store.exchange).text(command).text(directory).text(category).text(now);
    PostgresStatement insert;
    insert.sql =
        "INSERT INTO jobs (exchange, command, directory, category, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $5) RETURNING id";
    insert.values = &values;
    if (!EnsurePostgresConnection(connection, result) ||
        !RunPostgres(connection, insert, result, [&id](const PGresult* rows, int row) {
            id = PostgresInteger(rows, row, 0);
            return true;
        })) {
        error = PostgresFailure(connection, "cannot queue the job", result);
        return false;
    }
    connection.written = true;
    return true;
}

namespace {

JobTaking JobFailed(PostgresConnection& connection, const PostgresResult& result, std::string& error) {
    RollBackPostgres(connection);
    error = PostgresFailure(connection, "cannot take a job", result);
    return JobTaking::Failed;
}

// A take whose commit's answer was lost: the job is this host's when the
// transaction was done.
JobTaking ResolveUncertainJob(PostgresConnection& connection, JobRow& job, std::string& error, bool& resolved) {
    PostgresResult result;
    if (!EndAbandonedBackend(connection, result)) {
        return JobFailed(connection, result, error);
    }
    PostgresValues values;
    values.text(connection.uncertainJobTransaction);
    PostgresStatement select;
    select.sql = "SELECT pg_xact_status($1::text::xid8)";
    select.values = &values;
    std::string status;
    resolved = false;
    if (!RunPostgres(connection, select, result, [&status](const PGresult* rows, int row) {
            status = PostgresText(rows, row, 0);
            return true;
        })) {
        return JobFailed(connection, result, error);
    }
    if (status == "in progress") {
        result.message = "the server still holds the job taken before the connection failed";
        result.fault = PostgresFault::Busy;
        return JobFailed(connection, result, error);
    }
    resolved = true;
    const int64_t id = connection.uncertainJob;
    connection.uncertainJob = 0;
    if (status != "committed") {
        return JobTaking::NoneWaiting;
    }
    PostgresValues idValue;
    idValue.integer(id);
    PostgresStatement read;
    read.sql = "SELECT id, exchange, command, directory, category, attempts FROM jobs WHERE id = $1";
    read.values = &idValue;
    bool found = false;
    if (!RunPostgres(connection, read, result, [&](const PGresult* rows, int row) {
            found = true;
            job = JobRow{};
            job.id = PostgresInteger(rows, row, 0);
            job.exchange = PostgresText(rows, row, 1);
            job.command = PostgresText(rows, row, 2);
            job.directory = PostgresText(rows, row, 3);
            job.category = PostgresText(rows, row, 4);
            job.attempts = PostgresInteger(rows, row, 5);
            job.state = "sent";
            return true;
        })) {
        return JobFailed(connection, result, error);
    }
    return found ? JobTaking::Taken : JobTaking::NoneWaiting;
}

}  // namespace

JobTaking PostgresTakeOldestWaitingJob(Store& store, JobRow& job, std::string& error) {
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    if (!EnsurePostgresConnection(connection, result)) {
        return JobFailed(connection, result, error);
    }
    if (connection.uncertainJob != 0) {
        bool resolved = false;
        const JobTaking taking = ResolveUncertainJob(connection, job, error, resolved);
        if (!resolved || taking == JobTaking::Taken) {
            return taking;
        }
    }
    // The oldest waiting job of this exchange that no other host holds
    // locked, and this transaction's id, in one round trip; then the job
    // marked sent and the commit in another.
    PostgresValues exchange;
    exchange.text(store.exchange);
    PostgresStatement transactionId;
    transactionId.sql = "SELECT pg_current_xact_id()::text";
    PostgresStatement select;
    select.sql =
        "SELECT id, command, directory, category, attempts FROM jobs WHERE exchange = $1 AND state = 'waiting' "
        "ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED";
    select.values = &exchange;
    if (!RunPostgresText(connection, "BEGIN", result) ||
        !RunPostgres(connection, transactionId, result, [&](const PGresult* rows, int row) {
            connection.uncertainJobTransaction = PostgresText(rows, row, 0);
            return true;
        })) {
        return JobFailed(connection, result, error);
    }
    JobRow taken;
    if (!RunPostgres(connection, select, result, [&](const PGresult* rows, int row) {
            taken.id = PostgresInteger(rows, row, 0);
            taken.command = PostgresText(rows, row, 1);
            taken.directory = PostgresText(rows, row, 2);
            taken.category = PostgresText(rows, row, 3);
            taken.attempts = PostgresInteger(rows, row, 4);
            return true;
        })) {
        return JobFailed(connection, result, error);
    }
    if (taken.id == 0) {
        RollBackPostgres(connection);
        return connection.pg != nullptr ? JobTaking::NoneWaiting : JobFailed(connection, result, error);
    }
    const std::string now = LocalTimeText();
    PostgresValues values;
    values.integer(taken.id).text(now);
    PostgresStatement update;
    update.sql = "UPDATE jobs SET state = 'sent', updated_at = $2 WHERE id = $1";
    update.values = &values;
    PostgresStatement commit;
    commit.sql = "COMMIT";
    std::vector<PostgresResult> results;
    PostgresResult failure;
    if (!RunPostgresPipeline(connection, {update, commit}, results, failure)) {
        // Lost with the connection, the answers say nothing: the commit may be done.
        if (connection.pg == nullptr && results[0].sqlState.empty() && results[1].sqlState.empty()) {
            connection.uncertainJob = taken.id;
            connection.abandonedPid = connection.backendPid;
            connection.abandonedStart = connection.backendStart;
        }
        return JobFailed(connection, failure, error);
    }
    taken.exchange = store.exchange;
    taken.state = "sent";
    job = taken;
    return JobTaking::Taken;
}

bool PostgresCountUnfinishedJobs(Store& store, int64_t& count, std::string& error) {
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    PostgresValues values;
    values.text(store.exchange);
    PostgresStatement select;
    select.sql = "SELECT COUNT(*) FROM jobs WHERE exchange = $1 AND state IN ('waiting', 'sent', 'awaiting')";
    select.values = &values;
    if (!EnsurePostgresConnection(connection, result) ||
        !RunPostgres(connection, select, result, [&count](const PGresult* rows, int row) {
            count = PostgresInteger(rows, row, 0);
            return true;
        })) {
        error = PostgresFailure(connection, "cannot read the job queue", result);
        return false;
    }
    return true;
}

bool PostgresWriteLinkStatus(Store& store, const LinkStatusRow& status, std::string& error) {
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    PostgresValues values;
    values.text(status.exchange).text(status.mode).text(status.link).text(status.host).integer(status.process);
    values.text(status.startedAt).text(status.updatedAt).integer(status.linkUp ? 1 : 0).text(status.lastRecordAt);
    values.integer(status.callsToday).integer(status.queueDepth).integer(status.spoolDepth).text(status.lastError);
    PostgresStatement upsert;
    upsert.sql =
        "INSERT INTO link_status (exchange, mode, link, host, process, started_at, updated_at, link_up, "
        "last_record_at, calls_today, queue_depth, spool_depth, last_error) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULLIF($9, ''), $10, $11, $12, NULLIF($13, '')) "
        "ON CONFLICT (exchange, mode, link) DO UPDATE SET host = excluded.host, "
        "process = excluded.process, started_at = excluded.started_at, updated_at = excluded.updated_at, "
        "link_up = excluded.link_up, last_record_at = excluded.last_record_at, "
        "calls_today = excluded.calls_today, queue_depth = excluded.queue_depth, "
        "spool_depth = excluded.spool_depth, last_error = excluded.last_error";
    upsert.values = &values;
    if (!EnsurePostgresConnection(connection, result) || !RunPostgres(connection, upsert, result)) {
        error = PostgresFailure(connection, "cannot write the link's status", result);
        return false;
    }
    return true;
}

bool PostgresWriteAlerts(Store& store, const std::vector<AlertRow>& alerts, std::string& error) {
    if (alerts.empty()) {
        return true;
    }
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    PostgresValues values;
    // One statement for them all: it is stored whole or not at all.
    std::string sql =
        "INSERT INTO alerts (exchange, alert_id, at, rule, kind, severity, state, subject, text, body) "
        "VALUES ";
    for (size_t index = 0; index < alerts.size(); ++index) {
        const AlertRow& alert = alerts[index];
        values.text(store.exchange).text(alert.alertId).text(alert.at).text(alert.rule).text(alert.kind);
        values.text(alert.severity).text(alert.state).text(alert.subject).text(alert.text).text(alert.body);
        const int first = values.count() - 9;
        sql += index == 0 ? "(" : ", (";
        for (int column = 0; column < 10; ++column) {
            sql += (column == 0 ? "$" : ", $") + std::to_string(first + column);
        }
        sql += ")";
    }
    PostgresStatement insert;
    insert.sql = sql + " ON CONFLICT (alert_id) DO NOTHING";
    insert.values = &values;
    if (!EnsurePostgresConnection(connection, result) || !RunPostgres(connection, insert, result)) {
        error = PostgresFailure(connection, "cannot store the alerts", result);
        return false;
    }
    return true;
}

// A name of this store's own, for its commit mark.
std::string NewCommitMark() {
    unsigned char random[12];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    return std::string("commits of ") + hex;
}

}  // namespace pbxhost
