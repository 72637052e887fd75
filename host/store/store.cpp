// The database file: its schema, and opening it for writing or for looking only.
#include "host/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <filesystem>

#include <sqlite3.h>

#include "host/store/jobs.h"
#include "host/store/log_writes.h"
#include "host/store/sqlite_memory.h"
#include "host/store/statement.h"

namespace pbxhost {

namespace {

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
-- The messages of a job, for its last message; record mode's messages
-- belong to no job and stay out of it, so that storing them writes one page
-- less. Earlier versions indexed every message.
DROP INDEX IF EXISTS messages_by_job;
CREATE INDEX IF NOT EXISTS messages_of_jobs ON messages (job_id, id) WHERE job_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS spool_progress (
  spool   TEXT    PRIMARY KEY,
  written INTEGER NOT NULL
);
)sql";

// Columns added since the first schema. A database made by an older
// pbxhost gets each one on its next opening for writing; a new one gets
// them the same way, right after the tables above are made.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* declaration;
};
constexpr AddedColumn kAddedColumns[] = {
    // The cost in minor units of its currency with that many decimals;
    // NULL: the call is unpriced.
    {"calls", "cost", "INTEGER"},
    {"calls", "cost_decimals", "INTEGER"},
    {"calls", "currency", "TEXT"},
    // Which line of which day's trace file the call came from: the date
    // of the file, the record line as traced, and the how-manieth line of
    // that text in that file it is. Together they identify a call, so a
    // trace file imported again adds nothing twice. NULL for calls stored
    // before this was kept.
    {"calls", "trace_date", "TEXT"},
    {"calls", "trace_line", "TEXT"},
    {"calls", "trace_occurrence", "INTEGER"},
    // How a finished job ended (jobs.h); NULL while it is not finished.
    {"jobs", "outcome", "TEXT"},
};

constexpr const char* kAddedIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS calls_by_trace_line ON calls (trace_date, trace_line, trace_occurrence);
CREATE INDEX IF NOT EXISTS calls_by_start ON calls (start);
)sql";

// Another pbxhost (queueing a job, listing calls) may use the file at the
// same time; a statement waits this long for it before it fails.
constexpr int kBusyTimeoutMs = 5000;

// Opens the file with `flags` and the settings every connection of pbxhost
// has. False with a message, the store left closed.
bool OpenConnection(const std::string& path, int flags, Store& store, std::string& error) {
    store.path = path;
    // Before anything else of SQLite's: its memory can be chosen only before it starts.
    UseStoreMemory();
    // A writing connection writes its log through log_writes.h.
    const char* vfs = (flags & SQLITE_OPEN_READWRITE) != 0 && UseLogWrites() ? kLogWritesVfsName : nullptr;
    // A store is used by one thread at a time, so the connection needs no
    // mutex of its own around every call.
    if (sqlite3_open_v2(path.c_str(), &store.db, flags | SQLITE_OPEN_NOMUTEX, vfs) != SQLITE_OK) {
        error =
            "cannot open database " + path + ": " + (store.db != nullptr ? sqlite3_errmsg(store.db) : "out of memory");
        CloseStore(store);
        return false;
    }
    sqlite3_busy_timeout(store.db, kBusyTimeoutMs);
    return true;
}

bool ExecuteScript(Store& store, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(store.db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot prepare database " + store.path + ": " + (message != nullptr ? message : "unknown error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// A part of a "file:" URI with its %HH escapes decoded, as SQLite reads it.
std::string DecodeUriPart(const std::string& part) {
    std::string decoded;
    for (size_t index = 0; index < part.size(); ++index) {
        if (part[index] == '%' && index + 2 < part.size() &&
            std::isxdigit(static_cast<unsigned char>(part[index + 1])) &&
            std::isxdigit(static_cast<unsigned char>(part[index + 2]))) {
            decoded += static_cast<char>(std::stoi(part.substr(index + 1, 2), nullptr, 16));
            index += 2;
        } else {
            decoded += part[index];
        }
    }
    return decoded;
}

// Whether a URI's query (after '?') holds `parameter` ("name=value") among
// its '&'-separated parts.
bool UriAsks(const std::string& query, const std::string& parameter) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        if (DecodeUriPart(query.substr(start, end - start)) == parameter) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The file a database path names and, for a "file:" URI, its query (after
// '?', before '#'), both as SQLite reads them.
void SplitDatabasePath(const std::string& path, std::string& file, std::string& query) {
    query.clear();
    if (path.rfind("file:", 0) != 0) {
        file = path;
        return;
    }
    const size_t fragment = path.find('#');
    std::string rest = path.substr(5, fragment == std::string::npos ? std::string::npos : fragment - 5);
    // "file://authority/path": the authority (empty or localhost) is not part of the name.
    if (rest.rfind("//", 0) == 0) {
        const size_t slash = rest.find('/', 2);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    const size_t question = rest.find('?');
    file = DecodeUriPart(rest.substr(0, question));
    query = question == std::string::npos ? std::string() : rest.substr(question + 1);
}

// Creates the database file, when it is missing, for its owner alone, so
// that SQLite finds it there and gives its -wal and -shm files the same
// mode. Nobody else can open the file in between, as they could were it
// made with SQLite's own mode and narrowed afterwards.
void CreateForOwnerAlone(const std::string& path) {
    std::string file, query;
    SplitDatabasePath(path, file, query);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

bool HasColumn(Store& store, const char* table, const char* column) {
    Statement select(store, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    select.bind(1, std::string(table)).bind(2, std::string(column));
    return select.step() == SQLITE_ROW;
}

// Jobs finished before their outcome was kept get it from their result
// code, or else from the driver's answer among their messages.
bool DeriveOldOutcomes(Store& store, std::string& error) {
    Statement update(store, std::string("UPDATE jobs SET outcome = ") + kOutcomeFromHistorySql +
                                " WHERE outcome IS NULL AND state IN ('done', 'failed')");
    BindOutcomeTexts(update);
    return Execute(store, update, "cannot bring the jobs' outcomes up to date", error);
}

bool HasIndex(Store& store, const char* name) {
    Statement select(store, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
    select.bind(1, std::string(name));
    return select.step() == SQLITE_ROW;
}

bool IsUpToDate(Store& store) {
    for (const AddedColumn& added : kAddedColumns) {
        if (!HasColumn(store, added.table, added.column)) {
            return false;
        }
    }
    return HasIndex(store, "calls_by_trace_line") && HasIndex(store, "calls_by_start");
}

// Makes the tables and brings an older database up to date, in one
// transaction, so that two programs opening the same file at once never
// see half of it. A database that is up to date is not written to, so
// opening it does not wait for another program's write lock.
bool PrepareSchema(Store& store, std::string& error) {
    // Making a table that exists already writes nothing.
    if (!ExecuteScript(store, kSchema, error)) {
        return false;
    }
    if (IsUpToDate(store)) {
        return true;
    }
    if (!ExecuteScript(store, "BEGIN IMMEDIATE", error)) {
        return false;
    }
    bool prepared = true;
    for (const AddedColumn& added : kAddedColumns) {
        if (!prepared || HasColumn(store, added.table, added.column)) {
            continue;
        }
        const std::string alter =
            std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " + added.declaration;
        prepared = ExecuteScript(store, alter.c_str(), error);
        if (prepared && std::string(added.column) == "outcome") {
            prepared = DeriveOldOutcomes(store, error);
        }
    }
    prepared = prepared && ExecuteScript(store, kAddedIndexes, error);
    if (!prepared) {
        sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return ExecuteScript(store, "COMMIT", error);
}

}  // namespace

bool DatabasePathKeepsData(const std::string& path, std::string& error) {
    std::string file, query;
    SplitDatabasePath(path, file, query);
    const bool uri = path.rfind("file:", 0) == 0;
    const bool keepsNothing =
        file.empty() || file == ":memory:" || (uri && (UriAsks(query, "mode=memory") || UriAsks(query, "vfs=memdb")));
    if (keepsNothing) {
        error = "database '" + path + "' keeps nothing: SQLite takes it for a temporary or in-memory database " +
                "that is gone at exit; give a file name with --db or 'db' in the settings file";
        return false;
    }
    return true;
}

bool Fail(Store& store, const char* what, std::string& error) {
    error = std::string(what) + " in " + store.path + ": " +
            (store.db != nullptr ? sqlite3_errmsg(store.db) : "no database");
    return false;
}

bool Execute(Store& store, Statement& statement, const char* what, std::string& error) {
    if (!statement.ok() || statement.step() != SQLITE_DONE) {
        return Fail(store, what, error);
    }
    return true;
}

bool OpenStore(const std::string& path, Store& store, std::string& error) {
    if (!DatabasePathKeepsData(path, error)) {
        return false;
    }
    CreateForOwnerAlone(path);
    if (!OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, store, error)) {
        return false;
    }
    // The write-ahead log lets readers and one writer go on together. The
    // writer appends, so a small page cache serves it; SQLite's default of
    // 2 MB would grow the program's memory with the database.
    if (!ExecuteScript(store,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                       "PRAGMA cache_size=-256;",
                       error) ||
        !PrepareSchema(store, error)) {
        CloseStore(store);
        return false;
    }
    return true;
}

bool OpenStoreForReading(const std::string& path, Store& store, std::string& error) {
    store.path = path;
    if (!DatabasePathKeepsData(path, error)) {
        return false;
    }
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        error = "no database " + path + " (nothing has been recorded or queued there yet; see --db)";
        return false;
    }
    if (!OpenConnection(path, SQLITE_OPEN_READONLY, store, error)) {
        return false;
    }
    // A database no newer pbxhost has written to yet lacks the added
    // columns; the listings read around them.
    for (const AddedColumn& added : kAddedColumns) {
        if (!HasColumn(store, added.table, added.column)) {
            store.missingColumns.insert(std::string(added.table) + "." + added.column);
        }
    }
    return true;
}

std::string DatabaseFileName(const Store& store) {
    const char* file = store.db != nullptr ? sqlite3_db_filename(store.db, "main") : nullptr;
    return file != nullptr && *file != '\0' ? file : store.path;
}

bool BeginTransaction(Store& store, std::string& error) {
    Statement begin(store, "BEGIN IMMEDIATE");
    return Execute(store, begin, "cannot start writing", error);
}

bool CommitTransaction(Store& store, std::string& error) {
    Statement commit(store, "COMMIT");
    return Execute(store, commit, "cannot commit", error);
}

void RollBackTransaction(Store& store) { sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr); }

bool HasAddedColumn(const Store& store, const std::string& tableAndColumn) {
    return store.missingColumns.count(tableAndColumn) == 0;
}

void CloseStore(Store& store) {
    store.statements.clear();
    if (store.db != nullptr) {
        // Every statement of the connection, also those a copy of this Store prepared.
        while (sqlite3_stmt* statement = sqlite3_next_stmt(store.db, nullptr)) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(store.db);
        store.db = nullptr;
    }
    ReleaseKeptMemory();
}

}  // namespace pbxhost
