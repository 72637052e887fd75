/*
 * Stores calls and lists them back through a filter. InsertCall picks one of two INSERT
 * statements, depending on whether the call's occurrence is known. ListCalls builds its SELECT
 * from the fixed pieces of CallFilterSql, has BindCallFilter supply the values, and ReadCallRow
 * turns rows into CallRows by column position.
 */
#include "host/store/calls.h"

#include "host/store/statement.h"

namespace pbxhost {

namespace {

CallRow ReadCallRow(const Statement& select) {
    CallRow row;
    row.id = select.integer(0);
    row.start = select.text(1);
    row.durationS = select.integer(2);
    row.calling = select.text(3);
    row.called = select.text(4);
    row.pulses = select.integer(5);
    row.receivedAt = select.text(6);
    // A NULL cost leaves the optional empty, which keeps an unpriced call apart from one that cost
    // 0.
    if (!select.isNull(7)) {
        row.cost = select.integer(7);
        row.costDecimals = static_cast<int>(select.integer(8));
        row.currency = select.text(9);
    }
    return row;
}

}  // namespace

std::string CallFilterSql(const CallFilter& filter) {
    std::string sql = "WHERE 1";
    // A start that is not a date ("invalid") is never inside a range of dates.
    if (!filter.fromDate.empty() || !filter.toDate.empty()) {
        // Compared as text, "invalid" sorts after any digit and would pass a fromDate of
        // 2024-05-01 without this pattern.
        sql += " AND start GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] *'";
    }
    if (!filter.fromDate.empty()) {
        sql += " AND substr(start, 1, 10) >= ?201";
    }
    if (!filter.toDate.empty()) {
        // Cutting the start to its date keeps the whole last day: 2024-05-31 23:59:59 becomes
        // 2024-05-31 and equals that toDate, while the full text would sort after it.
        sql += " AND substr(start, 1, 10) <= ?202";
    }
    if (!filter.extension.empty()) {
        sql += " AND calling = ?203";
    }
    // A plain comparison: the prefix is text, not a LIKE pattern.
    if (!filter.numberPrefix.empty()) {
        sql += " AND substr(called, 1, length(?204)) = ?204";
    }
    return sql;
}

// The emptiness tests mirror those in CallFilterSql, so that a value is bound just when its
// parameter is in the SQL; change both together.
void BindCallFilter(Statement& statement, const CallFilter& filter) {
    if (!filter.fromDate.empty()) statement.bind(201, filter.fromDate);
    if (!filter.toDate.empty()) statement.bind(202, filter.toDate);
    if (!filter.extension.empty()) statement.bind(203, filter.extension);
    if (!filter.numberPrefix.empty()) statement.bind(204, filter.numberPrefix);
}

// Without a given occurrence, the INSERT itself counts the stored rows of the same day and line
// and adds one: after occurrences 1 and 2 the new call gets 3.
bool InsertCall(Store& store, const CallRow& call, std::string& error, bool* inserted) {
    // A call of a known occurrence (from a trace file) may be stored already;
    // a call recorded now is the next occurrence of its line that day.
    Statement insert(store, call.traceOccurrence > 0
                                ? "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at, cost, "
                                  "cost_decimals, currency, trace_date, trace_line, trace_occurrence) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                                  "ON CONFLICT (trace_date, trace_line, trace_occurrence) DO NOTHING"
                                : "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at, cost, "
                                  "cost_decimals, currency, trace_date, trace_line, trace_occurrence) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                                  "CASE WHEN ?11 IS NULL THEN NULL ELSE (SELECT COUNT(*) + 1 FROM calls "
                                  "WHERE trace_date = ?10 AND trace_line = ?11) END)");
    insert.bindKept(1, call.start).bind(2, call.durationS).bindKept(3, call.calling).bindKept(4, call.called);
    insert.bind(5, call.pulses).bindKept(6, call.receivedAt);
    if (call.cost) {
        insert.bind(7, *call.cost).bind(8, static_cast<int64_t>(call.costDecimals)).bindKept(9, call.currency);
    } else {
        insert.bindNull(7).bindNull(8).bindNull(9);
    }
    if (call.traceLine.empty()) {
        insert.bindNull(10).bindNull(11).bindNull(12);
    } else {
        insert.bindKept(10, call.traceDate).bindKept(11, call.traceLine);
        if (call.traceOccurrence > 0) {
            insert.bind(12, call.traceOccurrence);
        }
    }
    if (!Execute(store, insert, "cannot store a call", error)) {
        return false;
    }
    // No changed row means the identity was stored already, which still counts as success. The
    // number belongs to the connection's latest write, so it is read before another one runs.
    if (inserted != nullptr) {
        *inserted = sqlite3_changes(store.db) == 1;
    }
    return true;
}

bool ListCalls(Store& store, const CallFilter& filter, std::vector<CallRow>& calls, std::string& error) {
    // Without the cost column, three NULLs hold its place, so ReadCallRow finds the same positions
    // and takes the calls as unpriced.
    const std::string cost = HasAddedColumn(store, "calls.cost") ? "cost, cost_decimals, currency" : "NULL, NULL, NULL";
    const std::string sql = "SELECT id, start, duration_s, calling, called, pulses, received_at, " + cost +
                            " FROM calls " + CallFilterSql(filter) + " ORDER BY id";
    Statement select(store, sql);
    BindCallFilter(select, filter);
    return ReadRows(store, select, ReadCallRow, calls, "cannot read the calls", error);
}

}  // namespace pbxhost
