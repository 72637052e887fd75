// What the store's files share and nobody else sees: a prepared statement
// that finalizes itself, the failure message that names the database, and
// one loop that reads a statement's rows into records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "host/store/store.h"

namespace pbxhost {

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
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
        const auto* value = sqlite3_column_text(statement_, column);
        return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Always false: `error` says what failed, in which database, and SQLite's reason.
bool Fail(Store& store, const char* what, std::string& error);

// Runs a statement that returns no rows; false with a message naming `what`.
bool Execute(Store& store, Statement& statement, const char* what, std::string& error);

// Steps `select` to its end and appends every row, as `readRow` turns it
// into a record, to `rows`. False with a message naming `what` when a step
// fails.
template <typename Row, typename ReadRow>
bool ReadRows(Store& store, Statement& select, ReadRow readRow, std::vector<Row>& rows, const char* what,
              std::string& error) {
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
        rows.push_back(readRow(select));
    }
    return step == SQLITE_DONE || Fail(store, what, error);
}

}  // namespace pbxhost
