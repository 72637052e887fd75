// The SQLite backend: the database file, opening it for each use, and the
// backend's table of operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sqlite3.h>

#include "host/store/sqlite/log_writes.h"
#include "host/store/sqlite/sqlite_backend.h"
#include "host/store/sqlite/sqlite_connection.h"
#include "host/store/sqlite/sqlite_memory.h"
#include "host/store/store_backend.h"

namespace pbxhost {

namespace {

// Another pbxhost (queueing a job, listing calls) may use the file at the
// same time; a statement waits this long for it before it fails.
constexpr int kBusyTimeoutMs = 5000;

// Opens the file with `flags` and the settings every connection of pbxhost
// has. False with a message, nothing left open.
bool OpenConnection(const std::string& path, int flags, SqliteConnection& connection, std::string& error) {
    connection.path = path;
    // Before anything else of SQLite's: its memory can be chosen only before it starts.
    UseStoreMemory();
    // A writing connection writes its log through log_writes.h.
    const char* vfs = (flags & SQLITE_OPEN_READWRITE) != 0 && UseLogWrites() ? kLogWritesVfsName : nullptr;
    // A store is used by one thread at a time, so the connection needs no
    // mutex of its own around every call.
    if (sqlite3_open_v2(path.c_str(), &connection.db, flags | SQLITE_OPEN_NOMUTEX, vfs) != SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (connection.db != nullptr ? sqlite3_errmsg(connection.db) : "out of memory");
        sqlite3_close(connection.db);
        connection.db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(connection.db, kBusyTimeoutMs);
    return true;
}

void CloseConnection(SqliteConnection& connection) {
    connection.statements.clear();
    if (connection.db != nullptr) {
        // Every statement of the connection, also those prepared for one use only.
        while (sqlite3_stmt* statement = sqlite3_next_stmt(connection.db, nullptr)) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(connection.db);
        connection.db = nullptr;
    }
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

// Whether opening failed because the place cannot be written at all (a
// read-only file system, a path the service's sandbox keeps read-only or
// hides), rather than for a fault that may pass.
bool IsReadOnlyPlace(int systemError) { return systemError == EROFS || systemError == EACCES || systemError == EPERM; }

std::string ReadOnlyPlaceAdvice(const std::string& file) {
    return "the database " + file +
           " cannot be written there (a read-only file system, or a path the service's sandbox does not let it "
           "write): give 'db' (or state_dir) a directory pbxhost may write, such as /var/lib/pbxhost, or add the "
           "directory to the unit's ReadWritePaths=";
}

// Creates the database file, when it is missing, for its owner alone, so
// that SQLite finds it there and gives its -wal and -shm files the same
// mode. Nobody else can open the file in between, as they could were it
// made with SQLite's own mode and narrowed afterwards. `created` tells
// whether this call made it; false with a message when the place refuses
// files.
bool CreateForOwnerAlone(const std::string& path, bool& created, std::string& error) {
    std::string file, query;
    SplitDatabasePath(path, file, query);
    created = false;
    if (UriAsks(query, "mode=ro")) {
        return true;  // SQLite itself refuses to write it, and creates nothing
    }
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
        created = true;
        return true;
    }
    if (errno != EEXIST && IsReadOnlyPlace(errno)) {
        error = ReadOnlyPlaceAdvice(file);
        return false;
    }
    return true;  // SQLite says what else is wrong, when it opens it
}

// Removes a database this opening created and could not make ready, with
// the files SQLite made beside it, so that a refused start leaves nothing.
void RemoveCreated(const std::string& path) {
    std::string file, query;
    SplitDatabasePath(path, file, query);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        unlink((file + suffix).c_str());
    }
}

StoreOpened OpenSqlite(StoreLocation& location, StoreOpening opening, Store& store, std::string& error) {
    const std::string& path = location.database;
    if (!DatabasePathKeepsData(path, error)) {
        return StoreOpened::Refused;
    }
    auto connection = std::make_unique<SqliteConnection>();
    bool created = false;
    if (opening == StoreOpening::Read) {
        std::string file, query;
        SplitDatabasePath(path, file, query);
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(file, ignored)) {
            error = "no database " + path + " (nothing has been recorded or queued there yet; see --db)";
            return StoreOpened::Missing;
        }
        if (!OpenConnection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, *connection, error)) {
            return StoreOpened::Failed;
        }
    } else {
        if (!CreateForOwnerAlone(path, created, error)) {
            return StoreOpened::Refused;
        }
        if (!OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, *connection, error)) {
            if (created) {
                RemoveCreated(path);
            }
            return StoreOpened::Failed;
        }
    }
    StoreOpened prepared = PrepareSqliteSchema(*connection, opening, location.exchange, error);
    if (prepared == StoreOpened::Opened && location.cacheKib > 0) {
        // SQLite's page cache, and the memory a sort takes before it spills
        // to a temporary file, both follow cache_size.
        const std::string pragma = "PRAGMA cache_size=-" + std::to_string(location.cacheKib);
        if (!ExecuteScript(*connection, pragma.c_str(), error)) {
            prepared = StoreOpened::Failed;
        }
    }
    if (prepared == StoreOpened::Failed && opening != StoreOpening::Read) {
        // A file that exists in a place that refuses writes fails only when
        // SQLite makes its log beside it: say where the fault lies.
        std::string file, query;
        SplitDatabasePath(path, file, query);
        const std::string directory = std::filesystem::path(file).parent_path().string();
        if (access(directory.empty() ? "." : directory.c_str(), W_OK) != 0 && IsReadOnlyPlace(errno)) {
            error = ReadOnlyPlaceAdvice(file);
            prepared = StoreOpened::Refused;
        }
    }
    if (prepared != StoreOpened::Opened) {
        CloseConnection(*connection);
        if (created) {
            RemoveCreated(path);
        }
        return prepared;
    }
    connection->created = created;
    store.backend = &kSqliteBackend;
    store.connection = connection.release();
    store.name = path;
    store.exchange = location.exchange;
    return StoreOpened::Opened;
}

void CloseSqlite(Store& store) {
    auto* connection = static_cast<SqliteConnection*>(store.connection);
    if (connection != nullptr) {
        CloseConnection(*connection);
        delete connection;
    }
    store.connection = nullptr;
    store.backend = nullptr;
    ReleaseKeptMemory();
}

// Whether the store holds no row at all: not even another program (a job
// queued meanwhile) has written to it.
bool HoldsNoRow(SqliteConnection& connection) {
    Statement count(connection,
                    "SELECT (SELECT COUNT(*) FROM calls) + (SELECT COUNT(*) FROM jobs) + "
                    "(SELECT COUNT(*) FROM messages)");
    return count.step() == SQLITE_ROW && count.integer(0) == 0;
}

void CloseSqliteDiscardingIfUnused(Store& store) {
    auto* connection = static_cast<SqliteConnection*>(store.connection);
    const bool discard =
        connection != nullptr && connection->created && !connection->written && HoldsNoRow(*connection);
    const std::string path = connection != nullptr ? connection->path : std::string();
    CloseSqlite(store);
    if (discard) {
        RemoveCreated(path);
    }
}

std::string SqliteFileBase(const Store& store) {
    const auto* connection = static_cast<const SqliteConnection*>(store.connection);
    const char* file = connection->db != nullptr ? sqlite3_db_filename(connection->db, "main") : nullptr;
    return file != nullptr && *file != '\0' ? file : connection->path;
}

void SetSqliteWaitLimit(Store& store, int milliseconds) { sqlite3_busy_timeout(SqliteOf(store).db, milliseconds); }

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

bool Fail(SqliteConnection& store, const char* what, std::string& error) {
    error = std::string(what) + " in " + store.path + ": " +
            (store.db != nullptr ? sqlite3_errmsg(store.db) : "no database");
    return false;
}

bool Execute(SqliteConnection& store, Statement& statement, const char* what, std::string& error) {
    if (!statement.ok() || statement.step() != SQLITE_DONE) {
        return Fail(store, what, error);
    }
    return true;
}

bool ExecuteScript(SqliteConnection& store, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(store.db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot prepare database " + store.path + ": " + (message != nullptr ? message : "unknown error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

sqlite3* SqliteHandle(Store& store) { return store.backend == &kSqliteBackend ? SqliteOf(store).db : nullptr; }

const StoreBackend kSqliteBackend = {
    "sqlite",
    OpenSqlite,
    CloseSqlite,
    CloseSqliteDiscardingIfUnused,
    SqliteFileBase,
    SetSqliteWaitLimit,
    SqliteWriteBatch,
    SqliteReadSpoolProgress,
    SqliteForgetSpoolProgress,
    SqliteQueueJob,
    SqliteTakeOldestWaitingJob,
    SqliteCountUnfinishedJobs,
    SqliteWriteLinkStatus,
    SqliteForEachLinkStatus,
    SqliteFindLastTracedCall,
    SqliteWriteAlerts,
    SqliteForEachAlert,
    SqliteForEachCall,
    SqliteForEachJob,
    SqliteCallsOfSeveralExchanges,
    SqliteJobsOfSeveralExchanges,
    SqliteForEachReportPart,
    SqliteForEachQueriedCall,
    SqliteForEachRecentJob,
    SqliteReadJob,
    SqliteReadStoreCounts,
    SqliteReadStoreChanged,
    SqliteReadLargestCallId,
};

}  // namespace pbxhost
