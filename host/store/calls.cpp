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
        sql += " AND start GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] *'";
    }
    if (!filter.fromDate.empty()) {
        sql += " AND substr(start, 1, 10) >= ?201";
    }
    if (!filter.toDate.empty()) {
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

void BindCallFilter(Statement& statement, const CallFilter& filter) {
    if (!filter.fromDate.empty()) statement.bind(201, filter.fromDate);
    if (!filter.toDate.empty()) statement.bind(202, filter.toDate);
    if (!filter.extension.empty()) statement.bind(203, filter.extension);
    if (!filter.numberPrefix.empty()) statement.bind(204, filter.numberPrefix);
}

bool InsertCall(Store& store, const CallRow& call, std::string& error) {
    Statement insert(store,
                     "INSERT INTO calls (start, duration_s, calling, called, pulses, received_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bindKept(1, call.start).bind(2, call.durationS).bindKept(3, call.calling).bindKept(4, call.called);
    insert.bind(5, call.pulses).bindKept(6, call.receivedAt);
    return Execute(store, insert, "cannot store a call", error);
}

bool ListCalls(Store& store, const CallFilter& filter, std::vector<CallRow>& calls, std::string& error) {
    const std::string cost = HasAddedColumn(store, "calls.cost") ? "cost, cost_decimals, currency" : "NULL, NULL, NULL";
    const std::string sql = "SELECT id, start, duration_s, calling, called, pulses, received_at, " + cost +
                            " FROM calls " + CallFilterSql(filter) + " ORDER BY id";
    Statement select(store, sql);
    BindCallFilter(select, filter);
    return ReadRows(store, select, ReadCallRow, calls, "cannot read the calls", error);
}

}  // namespace pbxhost
