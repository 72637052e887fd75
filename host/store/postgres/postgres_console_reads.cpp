// The PostgreSQL backend's reads for the web console, as the SQLite
// backend's (sqlite_console_reads.cpp): a page of calls by key in a chosen
// order, the newest jobs, one job, the counts of the metrics, and the
// calls' mark.
#include "host/store/postgres/postgres_backend.h"

namespace pbxhost {

namespace {

// A call's cost in millionths of its currency, whatever its decimals; -1
// for an unpriced call, below every price.
constexpr const char* kCostMicrosSql =
    "COALESCE(cost * CASE cost_decimals WHEN 0 THEN 1000000 WHEN 1 THEN 100000 WHEN 2 THEN 10000 "
    "WHEN 3 THEN 1000 WHEN 4 THEN 100 WHEN 5 THEN 10 ELSE 1 END, -1)";

constexpr const char* kJobColumns =
    "jobs.id, jobs.exchange, jobs.command, jobs.directory, jobs.category, jobs.state, jobs.attempts, "
    "COALESCE(jobs.result, ''), jobs.created_at, jobs.updated_at, "
    "COALESCE((SELECT m.text FROM messages m WHERE m.job_id = jobs.id ORDER BY m.id DESC LIMIT 1), ''), "
    "COALESCE(jobs.outcome, '')";

void ReadJobRow(const PGresult* rows, int row, JobRow& job) {
    job.id = PostgresInteger(rows, row, 0);
    job.exchange = PostgresText(rows, row, 1);
    job.command = PostgresText(rows, row, 2);
    job.directory = PostgresText(rows, row, 3);
    job.category = PostgresText(rows, row, 4);
    job.state = PostgresText(rows, row, 5);
    job.attempts = PostgresInteger(rows, row, 6);
    job.result = PostgresText(rows, row, 7);
    job.createdAt = PostgresText(rows, row, 8);
    job.updatedAt = PostgresText(rows, row, 9);
    job.lastMessage = PostgresText(rows, row, 10);
    job.outcome = PostgresText(rows, row, 11);
}

// The columns of an order, the id last: the key of a call in that order
// (the same orders as the SQLite store's, on its indexes of the same names).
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

std::string Joined(const std::vector<std::string>& parts, const char* suffix) {
    std::string joined;
    for (const std::string& part : parts) {
        joined.append(joined.empty() ? "" : ", ").append(part).append(suffix);
    }
    return joined;
}

}  // namespace

bool PostgresForEachQueriedCall(Store& store, const CallQuery& query, const CallVisitor& visit, std::string& error) {
    PostgresValues values;
    std::string sql =
        std::string("SELECT ") + kPostgresCallColumns + " FROM calls " + CallFilterSql(query.filter, values);
    // The values are referred to while the statement runs: they live here.
    const int64_t minimum = query.minCostMicros.value_or(0);
    const int64_t maximum = query.maxCostMicros.value_or(0);
    if (query.minCostMicros) {
        values.integer(minimum);
        sql += std::string(" AND cost IS NOT NULL AND ") + kCostMicrosSql + " >= $" + std::to_string(values.count());
    }
    if (query.maxCostMicros) {
        values.integer(maximum);
        sql += std::string(" AND cost IS NOT NULL AND ") + kCostMicrosSql + " <= $" + std::to_string(values.count());
    }
    const bool backwards = query.beforeId > 0 && query.afterId == 0;
    const bool descending = query.descending != backwards;
    if (query.afterId > 0 || query.beforeId > 0) {
        values.integer(backwards ? query.beforeId : query.afterId);
        const std::string key = Joined(OrderKey(query.order), "");
        sql += " AND (" + key + ") " + (descending ? "<" : ">") + " (SELECT " + key + " FROM calls WHERE id = $" +
               std::to_string(values.count()) + ")";
    }
    sql += " ORDER BY " + Joined(OrderKey(query.order), descending ? " DESC" : "");
    if (query.limit > 0) {
        values.integer(query.limit);
        sql += " LIMIT $" + std::to_string(values.count());
    }
    PostgresStatement select;
    select.sql = sql;
    select.values = &values;
    CallRow call;
    if (!backwards) {
        return ReadPostgresRows(
            store, select, "cannot read the calls",
            [&](const PGresult* rows, int row) {
                ReadCallRow(rows, row, call);
                return visit(call);
            },
            error);
    }
    // A page back is read nearest first and handed out in the query's order.
    std::vector<CallRow> calls;
    if (!ReadPostgresRows(
            store, select, "cannot read the calls",
            [&](const PGresult* rows, int row) {
                ReadCallRow(rows, row, call);
                calls.push_back(call);
                return true;
            },
            error)) {
        return false;
    }
    for (auto row = calls.rbegin(); row != calls.rend(); ++row) {
        if (!visit(*row)) {
            break;
        }
    }
    return true;
}

bool PostgresForEachRecentJob(Store& store, int64_t beforeId, int64_t limit, const JobVisitor& visit,
                              std::string& error) {
    PostgresValues values;
    PostgresStatement select;
    if (beforeId > 0) {
        values.integer(beforeId).integer(limit);
        select.sql =
            std::string("SELECT ") + kJobColumns + " FROM jobs WHERE jobs.id < $1 ORDER BY jobs.id DESC LIMIT $2";
    } else {
        values.integer(limit);
        select.sql = std::string("SELECT ") + kJobColumns + " FROM jobs ORDER BY jobs.id DESC LIMIT $1";
    }
    select.values = &values;
    JobRow job;
    return ReadPostgresRows(
        store, select, "cannot read the jobs",
        [&](const PGresult* rows, int row) {
            ReadJobRow(rows, row, job);
            return visit(job);
        },
        error);
}

bool PostgresReadJob(Store& store, int64_t id, JobRow& job, bool& found, std::string& error) {
    PostgresValues values;
    values.integer(id);
    PostgresStatement select;
    select.sql = std::string("SELECT ") + kJobColumns + " FROM jobs WHERE jobs.id = $1";
    select.values = &values;
    return ReadPostgresRows(
        store, select, "cannot read the job",
        [&](const PGresult* rows, int row) {
            ReadJobRow(rows, row, job);
            found = true;
            return false;
        },
        error);
}

bool PostgresReadStoreCounts(Store& store, StoreCounts& counts, std::string& error) {
    PostgresStatement calls;
    calls.sql = "SELECT exchange, COUNT(*) FROM calls GROUP BY exchange ORDER BY exchange";
    if (!ReadPostgresRows(
            store, calls, "cannot count the calls",
            [&counts](const PGresult* rows, int row) {
                counts.calls.push_back({PostgresText(rows, row, 0), PostgresInteger(rows, row, 1)});
                return true;
            },
            error)) {
        return false;
    }
    PostgresStatement jobs;
    jobs.sql = "SELECT exchange, state, COALESCE(outcome, ''), COUNT(*) FROM jobs GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";
    return ReadPostgresRows(
        store, jobs, "cannot count the jobs",
        [&counts](const PGresult* rows, int row) {
            counts.jobs.push_back({PostgresText(rows, row, 0), PostgresText(rows, row, 1), PostgresText(rows, row, 2),
                                   PostgresInteger(rows, row, 3)});
            return true;
        },
        error);
}

// A transaction that commits is either among the snapshot's transactions
// in progress, and leaves them, or past its end, which then moves past it:
// the snapshot's text changes with every commit (and every rollback) of a
// transaction that wrote, on any database of the server.
bool PostgresReadStoreChanged(Store& store, bool& changed, std::string& error) {
    PostgresStatement select;
    select.sql = "SELECT pg_current_snapshot()::text";
    std::string snapshot;
    const bool read = ReadPostgresRows(
        store, select, "cannot read the server's snapshot",
        [&snapshot](const PGresult* rows, int row) {
            snapshot = PostgresText(rows, row, 0);
            return true;
        },
        error);
    if (!read) {
        return false;
    }
    PostgresConnection& connection = PostgresOf(store);
    changed = connection.seenSnapshot.empty() || snapshot != connection.seenSnapshot;
    connection.seenSnapshot = snapshot;
    return true;
}

bool PostgresReadLargestCallId(Store& store, int64_t& largest, std::string& error) {
    PostgresStatement select;
    select.sql = "SELECT COALESCE(MAX(id), 0) FROM calls";
    return ReadPostgresRows(
        store, select, "cannot read the calls",
        [&largest](const PGresult* rows, int row) {
            largest = PostgresInteger(rows, row, 0);
            return true;
        },
        error);
}

}  // namespace pbxhost
