/*
 * Keeps calls, jobs and messages in a SQLite database. OpenStore creates the tables where needed,
 * OpenStoreForReading only looks at an existing file, and the functions after them each run their
 * statements on the open handle in Store. A job goes from 'waiting' to 'sent' when a host takes
 * it, may then become 'awaiting', and ends as 'done' or 'failed'; PutJobBack and
 * RequeueUnfinishedJobs return it to 'waiting'. Failures are reported through Fail, which adds
 * SQLite's own message and the database path.
 */
#include "host/store.h"

#include <filesystem>

#include <sqlite3.h>

#include "host/date_text.h"

namespace pbxhost {

namespace {

// Runs at each OpenStore, so every statement has to tolerate what already exists. IF NOT EXISTS
// does not alter an old table: a column added here would not reach databases created earlier. The
// CHECK lists the job states, so a new state must be added there before code can write it. Each
// INTEGER PRIMARY KEY is the row id itself, which QueueJob relies on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS calls (
  id          INTEGER PRIMARY KEY,
  start       TEXT    NOT NULL,
  duration_s  INTEGER NOT NULL,
  calling     TEXT    NOT NULL,
  called      TEXT    NOT NULL,
  pulses      INTEGER NOT NULL,
  received_at TEXT    NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
  id          INTEGER PRIMARY KEY,
  command     TEXT    NOT NULL,
  directory   TEXT    NOT NULL,
  category    TEXT    NOT NULL,
  state       TEXT    NOT NULL DEFAULT 'waiting'
              CHECK (state IN ('waiting', 'sent', 'awaiting', 'done', 'failed')),
  attempts    INTEGER NOT NULL DEFAULT 0,
  result      TEXT,
  created_at  TEXT    NOT NULL,
  updated_at  TEXT    NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (state, id);
CREATE TABLE IF NOT EXISTS messages (
  id        INTEGER PRIMARY KEY,
  stamp     TEXT    NOT NULL,
  text      TEXT    NOT NULL,
  job_id    INTEGER REFERENCES jobs (id),
  logged_at TEXT    NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_job ON messages (job_id, id);
)sql";

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    // A failed prepare is not reported here but remembered as a null statement. Callers bind
    // without asking; Execute or step() then turns it into an error.
    Statement(Store& store, const char* sql) : db_(store.db) {
        if (sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    Statement& bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries such as
        // LocalTimeText(), which are gone before step() runs. Parameters are numbered from 1, the
        // result columns below from 0.
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    Statement& bindNull(int index) {
        sqlite3_bind_null(statement_, index);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return statement_ == nullptr ? SQLITE_ERROR : sqlite3_step(statement_); }
    std::string text(int column) const {
        // SQL NULL comes back as an empty text. The pointer belongs to SQLite and lasts only until
        // the next step, hence the copy.
        const auto* value = sqlite3_column_text(statement_, column);
        return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Returns false in each case, so that callers can write `return Fail(...)` or `done || Fail(...)`.
// sqlite3_errmsg describes the connection's latest call, so this has to come right after the one
// that failed.
bool Fail(Store& store, const char* what, std::string& error) {
    error = std::string(what) + " in " + store.path + ": " +
            (store.db != nullptr ? sqlite3_errmsg(store.db) : "no database");
    return false;
}

// Runs a statement that returns no rows.
bool Execute(Store& store, Statement& statement, const char* what, std::string& error) {
    // Success means that the statement ran, not that it changed something: an UPDATE whose WHERE
    // matches no row also ends with SQLITE_DONE.
    if (!statement.ok() || statement.step() != SQLITE_DONE) {
        return Fail(store, what, error);
    }
    return true;
}

bool ExecuteScript(Store& store, const char* sql, std::string& error) {
    char* message = nullptr;
    // sqlite3_exec runs all statements of the text in turn and stops at the first error. The
    // message is allocated by SQLite and must go back through sqlite3_free.
    if (sqlite3_exec(store.db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot prepare database " + store.path + ": " + (message != nullptr ? message : "unknown error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

}  // namespace

// Opens the database for writing, creating the file and the tables when they are absent. The path
// is stored first because later messages quote it.
bool OpenStore(const std::string& path, Store& store, std::string& error) {
    store.path = path;
    if (sqlite3_open_v2(path.c_str(), &store.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (store.db != nullptr ? sqlite3_errmsg(store.db) : "out of memory");
        // SQLite usually hands out a handle even when opening fails, to carry the message, so it
        // must be closed here too, after the message has been read.
        CloseStore(store);
        return false;
    }
    // Another pbxhost (queueing a job, listing calls) may use the file at the
    // same time; the write-ahead log lets readers and one writer go on together.
    sqlite3_busy_timeout(store.db, 5000);
    // A database in memory cannot use a write-ahead log, so it gets only the foreign keys. Those
    // are switched on at each opening because SQLite keeps the setting per connection, not in the
    // file. With synchronous=FULL the log is synced at each commit, so a committed row outlasts a
    // power cut.
    const bool memory = path == ":memory:";
    if (!ExecuteScript(store, memory ? "PRAGMA foreign_keys=ON;" : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                       error) ||
        !ExecuteScript(store, kSchema, error)) {
        CloseStore(store);
        return false;
    }
    return true;
}

// Neither creates a file nor runs the schema, so a mistyped path gives a message instead of an
// empty database.
bool OpenStoreForReading(const std::string& path, Store& store, std::string& error) {
    store.path = path;
    std::error_code ignored;
    // Passing an error_code selects the overload that does not throw; a path that cannot be
    // examined counts as no database.
    if (!std::filesystem::is_regular_file(path, ignored)) {
        error = "no database " + path + " (nothing has been recorded or queued there yet; see --db)";
        return false;
    }
    if (sqlite3_open_v2(path.c_str(), &store.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (store.db != nullptr ? sqlite3_errmsg(store.db) : "out of memory");
        CloseStore(store);
        return false;
    }
    sqlite3_busy_timeout(store.db, 5000);
    return true;
}

// May be called twice, or after a failed opening, since the handle is reset to null. Statements
// must be finalized before this, or sqlite3_close refuses; here each of them lives inside one
// function and is gone when it returns.
void CloseStore(Store& store) {
    if (store.db != nullptr) {
        sqlite3_close(store.db);
        store.db = nullptr;
    }
}

// call.id is not used: the database assigns the id.
bool InsertCall(Store& store, const CallRow& call, std::string& error) {
    Statement insert(store,
                     "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, call.start).bind(2, call.durationS).bind(3, call.calling).bind(4, call.called);
    insert.bind(5, call.pulses).bind(6, call.receivedAt);
    return Execute(store, insert, "cannot store a call", error);
}

bool InsertMessage(Store& store, const std::string& stamp, const std::string& text, int64_t jobId,
                   std::string& error) {
    Statement insert(store, "INSERT INTO messages (stamp, text, job_id, logged_at) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, stamp).bind(2, text).bind(4, LocalTimeText());
    // A jobId of 0 or less marks a message that belongs to no job. It is stored as NULL because
    // the foreign key would refuse the number of a job that does not exist.
    if (jobId > 0) {
        insert.bind(3, jobId);
    } else {
        insert.bindNull(3);
    }
    return Execute(store, insert, "cannot store a message", error);
}

bool QueueJob(Store& store, const std::string& command, const std::string& directory,
              const std::string& category, int64_t& id, std::string& error) {
    // ?4 is used twice, so both times are exactly equal in a new job. State and attempts come from
    // the table's defaults, 'waiting' and 0.
    Statement insert(store,
                     "INSERT INTO jobs (command, directory, category, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?4)");
    insert.bind(1, command).bind(2, directory).bind(3, category).bind(4, LocalTimeText());
    if (!Execute(store, insert, "cannot queue the job", error)) {
        return false;
    }
    // Gives the id of this connection's latest insert, so nothing else may be inserted in between.
    id = sqlite3_last_insert_rowid(store.db);
    return true;
}

// Returns 1 with `job` filled, 0 when there is nothing to take, or -1 with a message. After eight
// rounds without success it also returns 0, and a job that is still waiting is left for a later
// call.
int TakeOldestWaitingJob(Store& store, JobRow& job, std::string& error) {
    // The guard on the state keeps two hosts on one queue from taking the same job.
    for (int tries = 0; tries < 8; ++tries) {
        Statement select(store,
                         "SELECT id, command, directory, category, attempts FROM jobs "
                         "WHERE state = 'waiting' ORDER BY id LIMIT 1");
        const int found = select.step();
        if (found == SQLITE_DONE) {
            return 0;
        }
        if (found != SQLITE_ROW) {
            Fail(store, "cannot read the job queue", error);
            return -1;
        }
        // Kept apart from `job` until the UPDATE has succeeded. The state is set by hand, as the
        // SELECT saw the row before the change.
        JobRow taken;
        taken.id = select.integer(0);
        taken.command = select.text(1);
        taken.directory = select.text(2);
        taken.category = select.text(3);
        taken.attempts = select.integer(4);
        taken.state = "sent";
        Statement update(store,
                         "UPDATE jobs SET state = 'sent', updated_at = ?2 WHERE id = ?1 AND state = 'waiting'");
        update.bind(1, taken.id).bind(2, LocalTimeText());
        if (!Execute(store, update, "cannot take a job", error)) {
            return -1;
        }
        // Execute also succeeds when no row matched, so the count decides: 1 means that the row
        // was still waiting and now belongs to this host, 0 sends the loop back to look for the
        // oldest job again.
        if (sqlite3_changes(store.db) == 1) {
            job = taken;
            return 1;
        }
    }
    return 0;
}

// Stores the caller's count of attempts instead of adding to the old one. The job keeps its id,
// and since the queue is read in order of id, it comes before all younger waiting jobs again.
bool PutJobBack(Store& store, int64_t id, int64_t attempts, std::string& error) {
    Statement update(store, "UPDATE jobs SET state = 'waiting', attempts = ?2, updated_at = ?3 WHERE id = ?1");
    update.bind(1, id).bind(2, attempts).bind(3, LocalTimeText());
    return Execute(store, update, "cannot put a job back", error);
}

// Only a job in 'sent' moves on. For one in another state nothing changes, yet the result is still
// true, because Execute reports errors and not row counts.
bool MarkJobAwaiting(Store& store, int64_t id, std::string& error) {
    Statement update(store,
                     "UPDATE jobs SET state = 'awaiting', updated_at = ?2 WHERE id = ?1 AND state = 'sent'");
    update.bind(1, id).bind(2, LocalTimeText());
    return Execute(store, update, "cannot mark a job", error);
}

// Leaves the state alone, so the job is still unfinished. EndJob writes the same column later and
// replaces what is recorded here.
bool SetJobResultCode(Store& store, int64_t id, const std::string& result, std::string& error) {
    Statement update(store, "UPDATE jobs SET result = ?2, updated_at = ?3 WHERE id = ?1");
    update.bind(1, id).bind(2, result).bind(3, LocalTimeText());
    return Execute(store, update, "cannot record a job's result", error);
}

// The result alone decides the outcome: an empty one gives 'done' with NULL in the column, while
// "12" gives 'failed' with '12' stored. updated_at and finished_at share ?5 and so are equal.
bool EndJob(Store& store, int64_t id, int64_t attempts, const std::string& result, std::string& error) {
    Statement update(store,
                     "UPDATE jobs SET state = ?2, attempts = ?3, result = ?4, updated_at = ?5, finished_at = ?5 "
                     "WHERE id = ?1");
    update.bind(1, id).bind(2, std::string(result.empty() ? "done" : "failed")).bind(3, attempts);
    if (result.empty()) {
        update.bindNull(4);
    } else {
        update.bind(4, result);
    }
    update.bind(5, LocalTimeText());
    return Execute(store, update, "cannot finish a job", error);
}

// TakeOldestWaitingJob sees only 'waiting' rows, so a job left in 'sent' or 'awaiting' would never
// be taken again without this. The attempts are kept.
bool RequeueUnfinishedJobs(Store& store, std::string& error) {
    Statement update(store,
                     "UPDATE jobs SET state = 'waiting', updated_at = ?1 WHERE state IN ('sent', 'awaiting')");
    update.bind(1, LocalTimeText());
    return Execute(store, update, "cannot put unfinished jobs back", error);
}

// Gives -1 on failure, so a caller must look at the sign before using the number. An empty queue
// still yields a row, holding 0.
int64_t CountUnfinishedJobs(Store& store, std::string& error) {
    Statement count(store, "SELECT COUNT(*) FROM jobs WHERE state IN ('waiting', 'sent', 'awaiting')");
    if (count.step() != SQLITE_ROW) {
        Fail(store, "cannot read the job queue", error);
        return -1;
    }
    return count.integer(0);
}

// Appends to `calls` without clearing it, oldest id first. Rows read before an error stay in it.
bool ListCalls(Store& store, std::vector<CallRow>& calls, std::string& error) {
    Statement select(store,
                     "SELECT id, start, duration_s, calling, called, pulses, received_at FROM calls ORDER BY id");
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
        CallRow row;
        row.id = select.integer(0);
        row.start = select.text(1);
        row.durationS = select.integer(2);
        row.calling = select.text(3);
        row.called = select.text(4);
        row.pulses = select.integer(5);
        row.receivedAt = select.text(6);
        calls.push_back(row);
    }
    // The loop ends on the last row and on an error alike; only SQLITE_DONE is the good end. A
    // statement that could not be prepared arrives here too, since step() then gives SQLITE_ERROR.
    return step == SQLITE_DONE || Fail(store, "cannot read the calls", error);
}

// Lists the jobs by id, each with its newest message, which is the one with the highest id and is
// found through the messages_by_job index. A job without a result or messages gets empty texts.
// The column numbers below follow the order of the SELECT.
bool ListJobs(Store& store, std::vector<JobRow>& jobs, std::string& error) {
    Statement select(store,
                     "SELECT j.id, j.command, j.directory, j.category, j.state, j.attempts, "
                     "COALESCE(j.result, ''), j.created_at, j.updated_at, "
                     "COALESCE((SELECT m.text FROM messages m WHERE m.job_id = j.id ORDER BY m.id DESC LIMIT 1), '') "
                     "FROM jobs j ORDER BY j.id");
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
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
        jobs.push_back(row);
    }
    return step == SQLITE_DONE || Fail(store, "cannot read the jobs", error);
}

// Adds up the calls per calling number, or per day and calling number. The day is the first ten
// characters of `start`, so that text has to begin with a date of that length, like 2024-05-01.
// Both queries return the same five columns, with an empty day in the second, so one loop reads
// either. Two calls of 60 and 90 seconds from one number on one day become a single row with 2
// calls and 150 seconds.
bool BuildReport(Store& store, bool perDay, std::vector<ReportRow>& rows, std::string& error) {
    Statement select(store, perDay ? "SELECT substr(start, 1, 10), calling, COUNT(*), SUM(duration_s), SUM(pulses) "
                                     "FROM calls GROUP BY 1, 2 ORDER BY 1, 2"
                                   : "SELECT '', calling, COUNT(*), SUM(duration_s), SUM(pulses) "
                                     "FROM calls GROUP BY 2 ORDER BY 2");
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
        ReportRow row;
        row.day = select.text(0);
        row.calling = select.text(1);
        row.calls = select.integer(2);
        row.durationS = select.integer(3);
        row.pulses = select.integer(4);
        rows.push_back(row);
    }
    return step == SQLITE_DONE || Fail(store, "cannot build the report", error);
}

}  // namespace pbxhost
