// pbxhost's SQLite database: the stored calls (calls.h), the job queue
// (jobs.h), the driver's messages (messages.h) and the report over the calls
// (report.h). Every statement takes its values as bound parameters, and
// every change is its own transaction, committed before the function
// returns.
#pragma once

#include <set>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pbxhost {

// A statement prepared once and used again (see statement.h).
struct CachedStatement {
    const char* sql;
    sqlite3_stmt* statement;
    bool inUse;
};

// Used by one thread at a time (its connection has no mutex of its own);
// other threads open stores of their own.
struct Store {
    sqlite3* db = nullptr;
    std::string path;
    std::vector<CachedStatement> statements;  // finalized by CloseStore
    // Opened for reading: the columns ("calls.cost", ...) a database made by
    // an older pbxhost does not have yet.
    std::set<std::string> missingColumns;
};

// False, with a message, for a path SQLite would take for a database that
// keeps nothing past the connection: an empty path, ":memory:", or a
// "file:" URI whose name is empty or ":memory:" or that asks for
// mode=memory or the memdb VFS. Every subcommand that takes --db checks it
// before opening anything.
bool DatabasePathKeepsData(const std::string& path, std::string& error);

// Opens (creating it when missing) and brings the schema up to date.
bool OpenStore(const std::string& path, Store& store, std::string& error);
// Opens an existing database for looking only: nothing is created or
// changed, so a listing run in the wrong directory leaves no empty file.
bool OpenStoreForReading(const std::string& path, Store& store, std::string& error);
void CloseStore(Store& store);
// The database's file as SQLite opened it (a "file:" URI resolved).
std::string DatabaseFileName(const Store& store);
// One transaction around several writes, for a batch (an import) that
// writes outside the write queue. False with a message.
bool BeginTransaction(Store& store, std::string& error);
bool CommitTransaction(Store& store, std::string& error);
void RollBackTransaction(Store& store);
// Whether the database has "table.column", one of the columns added since
// the first schema (always so once it has been opened for writing).
bool HasAddedColumn(const Store& store, const std::string& tableAndColumn);

}  // namespace pbxhost
