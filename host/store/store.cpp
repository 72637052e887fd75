// The database file: its schema, and opening it for writing or for looking only.
#include "host/store/store.h"

#include <filesystem>

#include <sqlite3.h>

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
CREATE INDEX IF NOT EXISTS messages_by_job ON messages (job_id, id);
)sql";

// Another pbxhost (queueing a job, listing calls) may use the file at the
// same time; a statement waits this long for it before it fails.
constexpr int kBusyTimeoutMs = 5000;

// Opens the file with `flags` and the settings every connection of pbxhost
// has. False with a message, the store left closed.
bool OpenConnection(const std::string& path, int flags, Store& store, std::string& error) {
    store.path = path;
    if (sqlite3_open_v2(path.c_str(), &store.db, flags, nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (store.db != nullptr ? sqlite3_errmsg(store.db) : "out of memory");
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

}  // namespace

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
    if (!OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, store, error)) {
        return false;
    }
    // The write-ahead log lets readers and one writer go on together.
    const bool memory = path == ":memory:";
    if (!ExecuteScript(store, memory ? "PRAGMA foreign_keys=ON;" : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                       error) ||
        !ExecuteScript(store, kSchema, error)) {
        CloseStore(store);
        return false;
    }
    return true;
}

bool OpenStoreForReading(const std::string& path, Store& store, std::string& error) {
    store.path = path;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        error = "no database " + path + " (nothing has been recorded or queued there yet; see --db)";
        return false;
    }
    return OpenConnection(path, SQLITE_OPEN_READONLY, store, error);
}

void CloseStore(Store& store) {
    if (store.db != nullptr) {
        sqlite3_close(store.db);
        store.db = nullptr;
    }
}

}  // namespace pbxhost
