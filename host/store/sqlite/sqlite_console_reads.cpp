// The SQLite backend's reads for the web console: a page of calls by key
// in a chosen order, the newest jobs, one job, and the counts of the
// metrics.
#include <sqlite3.h>

#include "host/store/sqlite/sqlite_backend.h"

namespace pbxhost {

namespace {

// A call's cost in millionths of its currency, whatever its decimals, so
// that costs counted in different decimals compare; -1 for an unpriced
// call, below every price.
constexpr const char* kCostMicrosSql =
    "IFNULL(cost * CASE cost_decimals WHEN 0 THEN 1000000 WHEN 1 THEN 100000 WHEN 2 THEN 10000 "
    "WHEN 3 THEN 1000 WHEN 4 THEN 100 WHEN 5 THEN 10 ELSE 1 END, -1)";

// The columns of an order, the id last: the key of a call in that order.
// The order by start is the index calls_by_start (start, then the row's
// id); by calling number the index calls_by_calling (calling, start, id).
std::vector<std::string> OrderKey(CallOrder order) {
    switch (order) {
    case CallOrder::Start:
        return {"start", "id"};
    case CallOrder::Duration:
        return {"duration_s", "id"};
    case CallOrder::Cost:
        return {kCostMicrosSql, "id"};
    case CallOrder::Calling:
        return {"calling", "start", "id"};
    case CallOrder::Called:
        return {"called", "id"};
    }
    return {"start", "id"};
}

std::string Joined(const std::vector<std::string>& parts, const std::string& suffix) {
    std::string joined;
    for (const std::string& part : parts) {
        joined.append(joined.empty() ? "" : ", ").append(part).append(suffix);
    }
    return joined;
}

// The query's statement: the filter's WHERE clause (?201-?205), the cost
// range (?210, ?211), the key where the page starts (?212) and the limit
// (?213). A page read backwards (before a key) runs the order the other
// way round; the caller turns its rows back.
std::string QuerySql(const CallQuery& query, bool backwards) {
    const std::vector<std::string> key = OrderKey(query.order);
    std::string sql = std::string("SELECT ") + kCallColumns + " FROM calls " + CallFilterSql(query.filter);
    if (query.minCostMicros) {
        sql += std::string(" AND cost IS NOT NULL AND ") + kCostMicrosSql + " >= ?210";
    }
    if (query.maxCostMicros) {
        sql += std::string(" AND cost IS NOT NULL AND ") + kCostMicrosSql + " <= ?211";
    }
    const bool descending = query.descending != backwards;
    if (query.afterId > 0 || query.beforeId > 0) {
        const std::string columns = Joined(key, "");
        sql += " AND (" + columns + ") " + (descending ? "<" : ">") + " (SELECT " + columns +
               " FROM calls WHERE id = ?212)";
    }
    sql += " ORDER BY " + Joined(key, descending ? " DESC" : "");
    if (query.limit > 0) {
        sql += " LIMIT ?213";
    }
    return sql;
}

}  // namespace

bool SqliteForEachQueriedCall(Store& store, const CallQuery& query, const CallVisitor& visit, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    const bool backwards = query.beforeId > 0 && query.afterId == 0;
    Statement select(connection, QuerySql(query, backwards));
    BindCallFilter(select, query.filter);
    if (query.minCostMicros) select.bind(210, *query.minCostMicros);
    if (query.maxCostMicros) select.bind(211, *query.maxCostMicros);
    if (query.afterId > 0 || query.beforeId > 0) select.bind(212, backwards ? query.beforeId : query.afterId);
    if (query.limit > 0) select.bind(213, query.limit);
    if (!select.ok()) {
        return Fail(connection, "cannot read the calls", error);
    }
    if (!backwards) {
        return VisitRows<CallRow>(connection, select, ReadCallRow, visit, "cannot read the calls", error);
    }
    // A page back is read nearest first and handed out in the query's order.
    std::vector<CallRow> rows;
    auto keep = [&rows](const CallRow& call) {
        rows.push_back(call);
        return true;
    };
    if (!VisitRows<CallRow>(connection, select, ReadCallRow, keep, "cannot read the calls", error)) {
        return false;
    }
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (!visit(*row)) {
            break;
        }
    }
    return true;
}

bool SqliteForEachRecentJob(Store& store, int64_t beforeId, int64_t limit, const JobVisitor& visit,
                            std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, std::string("SELECT ") + kJobColumns + " FROM jobs " +
                                     (beforeId > 0 ? "WHERE jobs.id < ?1 " : "") + "ORDER BY jobs.id DESC LIMIT ?2");
    if (beforeId > 0) {
        select.bind(1, beforeId);
    }
    select.bind(2, limit);
    return VisitRows<JobRow>(connection, select, ReadJobRow, visit, "cannot read the jobs", error);
}

bool SqliteReadJob(Store& store, int64_t id, JobRow& job, bool& found, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, std::string("SELECT ") + kJobColumns + " FROM jobs WHERE jobs.id = ?1");
    select.bind(1, id);
    auto take = [&job, &found](const JobRow& row) {
        job = row;
        found = true;
        return false;
    };
    return VisitRows<JobRow>(connection, select, ReadJobRow, take, "cannot read the job", error);
}

bool SqliteReadStoreCounts(Store& store, StoreCounts& counts, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement calls(connection, "SELECT exchange, COUNT(*) FROM calls GROUP BY exchange ORDER BY exchange");
    auto readCalls = [](const Statement& row, StoreCounts::ExchangeCalls& group) {
        group.exchange = row.text(0);
        group.calls = row.integer(1);
    };
    auto keepCalls = [&counts](const StoreCounts::ExchangeCalls& group) {
        counts.calls.push_back(group);
        return true;
    };
    if (!VisitRows<StoreCounts::ExchangeCalls>(connection, calls, readCalls, keepCalls, "cannot count the calls",
                                               error)) {
        return false;
    }
    Statement jobs(
        connection,
        "SELECT exchange, state, COALESCE(outcome, ''), COUNT(*) FROM jobs GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
    auto readJobs = [](const Statement& row, StoreCounts::JobGroup& group) {
        group.exchange = row.text(0);
        group.state = row.text(1);
        group.outcome = row.text(2);
        group.jobs = row.integer(3);
    };
    auto keepJobs = [&counts](const StoreCounts::JobGroup& group) {
        counts.jobs.push_back(group);
        return true;
    };
    return VisitRows<StoreCounts::JobGroup>(connection, jobs, readJobs, keepJobs, "cannot count the jobs", error);
}

bool SqliteReadStoreChanged(Store& store, bool& changed, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, "PRAGMA data_version");
    if (select.step() != SQLITE_ROW) {
        return Fail(connection, "cannot read the store's version", error);
    }
    const int64_t version = select.integer(0);
    const int64_t own = sqlite3_total_changes64(connection.db);
    changed =
        connection.seenDataVersion < 0 || version != connection.seenDataVersion || own != connection.seenOwnChanges;
    connection.seenDataVersion = version;
    connection.seenOwnChanges = own;
    return true;
}

bool SqliteReadLargestCallId(Store& store, int64_t& largest, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, "SELECT COALESCE(MAX(id), 0) FROM calls");
    if (select.step() != SQLITE_ROW) {
        return Fail(connection, "cannot read the calls", error);
    }
    largest = select.integer(0);
    return true;
}

}  // namespace pbxhost
