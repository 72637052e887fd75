// What the SQLite backend's files share and nobody else sees: the
// connection behind a Store, a prepared statement kept for the
// connection's lifetime, the failure message that names the database, and
// one loop that reads a statement's rows into records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "host/store/store.h"

namespace pbxhost {

// A statement prepared once and used again.
struct CachedStatement {
    const char* sql;
    sqlite3_stmt* statement;
    bool inUse;
};

// Used by one thread at a time (the connection has no mutex of its own).
struct SqliteConnection {
    sqlite3* db = nullptr;
    std::string path;
    std::vector<CachedStatement> statements;  // finalized when the connection closes
    bool created = false;                     // this opening made the file
    bool written = false;                     // a row was written since it was opened
    bool spaceShort = false;                  // the disk is nearly full, or was at the last try: the log is kept small
    int64_t unsummedCalls = -1;               // calls stored past the report's day sums (-1: not read yet)
    // What ReadStoreChanged saw last: PRAGMA data_version (which moves with
    // every commit of another connection) and this connection's own
    // changes (which it does not count); -1: not asked yet.
    int64_t seenDataVersion = -1;
    int64_t seenOwnChanges = -1;
};

// The connection behind a SQLite store.
inline SqliteConnection& SqliteOf(Store& store) { return *static_cast<SqliteConnection*>(store.connection); }
// For the tests: the SQLite handle of an open SQLite store, null otherwise.
sqlite3* SqliteHandle(Store& store);

// One use of a prepared statement. The statement is prepared the first time
// its SQL text is used on a connection and kept there until it closes; a use
// binds, steps, and on going out of scope resets the statement and clears
// its bindings for the next use. `sql` must be a string literal: the
// connection knows its statements by the address of their text.
class Statement {
public:
    Statement(SqliteConnection& store, const char* sql) : store_(store) {
        for (size_t index = 0; index < store.statements.size(); ++index) {
            CachedStatement& cached = store.statements[index];
            if (cached.sql == sql && !cached.inUse) {
                cached.inUse = true;
                cached_ = static_cast<int>(index);
                statement_ = cached.statement;
                return;
            }
        }
        if (sqlite3_prepare_v2(store.db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
            return;
        }
        // A statement already in use (a nested use of the same text) stays this use's own.
        const bool nested = std::any_of(store.statements.begin(), store.statements.end(),
                                        [sql](const CachedStatement& cached) { return cached.sql == sql; });
        if (!nested) {
            store.statements.push_back(CachedStatement{sql, statement_, true});
            cached_ = static_cast<int>(store.statements.size() - 1);
        }
    }
    // A statement whose text is built at run time (the listings' filters):
    // prepared for this use alone and finalized after it, never kept.
    Statement(SqliteConnection& store, const std::string& sql) : store_(store) {
        if (sqlite3_prepare_v2(store.db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
        }
    }
    ~Statement() {
        if (cached_ < 0) {
            sqlite3_finalize(statement_);
            return;
        }
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        store_.statements[static_cast<size_t>(cached_)].inUse = false;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    Statement& bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Binds `text` without a copy: it must stay unchanged until the last step.
    Statement& bindKept(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& bindBlob(int index, const void* bytes, size_t size) {
        sqlite3_bind_blob(statement_, index, bytes, static_cast<int>(size), SQLITE_TRANSIENT);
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
        const auto* value = sqlite3_column_text(statement_, column);
        return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
    }
    // A value's bytes whatever its type: a text's, a blob's (NULs too).
    std::string bytes(int column) const {
        const void* value = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return value == nullptr ? std::string()
                                : std::string(static_cast<const char*>(value), static_cast<size_t>(size));
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

private:
    SqliteConnection& store_;
    sqlite3_stmt* statement_ = nullptr;
    int cached_ = -1;  // its place in store.statements; -1: this use's own, finalized at the end
};

// Always false: `error` says what failed, in which database, and SQLite's reason.
bool Fail(SqliteConnection& store, const char* what, std::string& error);

// Runs a statement that returns no rows; false with a message naming `what`.
bool Execute(SqliteConnection& store, Statement& statement, const char* what, std::string& error);

// Steps `select` to its end and appends every row, as `readRow` turns it
// into a record, to `rows`. False with a message naming `what` when a step
// fails.
template <typename Row, typename ReadRow>
bool ReadRows(SqliteConnection& store, Statement& select, ReadRow readRow, std::vector<Row>& rows, const char* what,
              std::string& error) {
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
        rows.push_back(readRow(select));
    }
    return step == SQLITE_DONE || Fail(store, what, error);
}

// Steps `select` to its end, handing each row to `visit` through `row`
// until `visit` answers false; false with a message naming `what` when a
// step fails.
template <typename Row, typename ReadRow, typename Visit>
bool VisitRows(SqliteConnection& store, Statement& select, ReadRow readRow, Visit& visit, const char* what,
               std::string& error) {
    Row row;
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
        readRow(select, row);
        if (!visit(row)) {
            return true;
        }
    }
    return step == SQLITE_DONE || Fail(store, what, error);
}

}  // namespace pbxhost
