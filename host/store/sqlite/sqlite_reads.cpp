// The SQLite backend's reads: the calls and jobs of the listings, row by
// row, and the report's sums.
#include <sqlite3.h>

#include <map>
#include <tuple>

#include "host/store/sqlite/sqlite_backend.h"

namespace pbxhost {

const char* const kCallColumns =
    "id, exchange, start, duration_s, calling, called, pulses, received_at, cost, cost_decimals, currency";

const char* const kJobColumns =
    "jobs.id, jobs.exchange, jobs.command, jobs.directory, jobs.category, jobs.state, "
    "jobs.attempts, COALESCE(jobs.result, ''), jobs.created_at, jobs.updated_at, "
    "COALESCE((SELECT m.text FROM messages m WHERE m.job_id = jobs.id ORDER BY m.id DESC LIMIT 1), "
    "''), COALESCE(jobs.outcome, '')";

void ReadCallRow(const Statement& select, CallRow& row) {
    row.id = select.integer(0);
    row.exchange = select.text(1);
    row.start = select.text(2);
    row.durationS = select.integer(3);
    row.calling = select.text(4);
    row.called = select.text(5);
    row.pulses = select.integer(6);
    row.receivedAt = select.text(7);
    row.cost.reset();
    row.costDecimals = 0;
    row.currency.clear();
    if (!select.isNull(8)) {
        row.cost = select.integer(8);
        row.costDecimals = static_cast<int>(select.integer(9));
        row.currency = select.text(10);
    }
}

// The WHERE clause that `filter` asks for, over parameters ?201 to ?205
// ("WHERE 1" when it asks for nothing). The day ranges are ranges of the
// start's text, so that the index on the start serves them: a day's
// "YYYY-MM-DD" sorts before each of its times, "YYYY-MM-DD~" after them,
// and a start that is not a date ("invalid") after ':', past every date,
// so it is never inside a range of dates.
std::string CallFilterSql(const CallFilter& filter, const std::string& timeColumn) {
    std::string sql = "WHERE 1";
    if (!filter.fromDate.empty()) {
        sql += " AND " + timeColumn + " >= ?201";
        if (filter.toDate.empty()) {
            sql += " AND " + timeColumn + " < ':'";
        }
    }
    if (!filter.toDate.empty()) {
        sql += " AND " + timeColumn + " < ?202 || '~'";
    }
    if (!filter.extension.empty()) {
        sql += " AND calling = ?203";
    }
    // A plain comparison: the prefix is text, not a LIKE pattern.
    if (!filter.numberPrefix.empty()) {
        sql += " AND substr(called, 1, length(?204)) = ?204";
    }
    if (!filter.exchange.empty()) {
        sql += " AND exchange = ?205";
    }
    return sql;
}

void BindCallFilter(Statement& statement, const CallFilter& filter) {
    if (!filter.fromDate.empty()) statement.bind(201, filter.fromDate);
    if (!filter.toDate.empty()) statement.bind(202, filter.toDate);
    if (!filter.extension.empty()) statement.bind(203, filter.extension);
    if (!filter.numberPrefix.empty()) statement.bind(204, filter.numberPrefix);
    if (!filter.exchange.empty()) statement.bind(205, filter.exchange);
}

void ReadJobRow(const Statement& select, JobRow& row) {
    row.id = select.integer(0);
    row.exchange = select.text(1);
    row.command = select.text(2);
    row.directory = select.text(3);
    row.category = select.text(4);
    row.state = select.text(5);
    row.attempts = select.integer(6);
    row.result = select.text(7);
    row.createdAt = select.text(8);
    row.updatedAt = select.text(9);
    row.lastMessage = select.text(10);
    row.outcome = select.text(11);
}

namespace {}  // namespace

bool SqliteFindLastTracedCall(Store& store, const std::string& sinceDate, CallRow& call, bool& found,
                              std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    // From the newest row back: the last calls are almost always the day's.
    Statement select(connection,
                     "SELECT trace_date, trace_line, trace_occurrence FROM calls WHERE exchange = ?1 AND "
                     "trace_line IS NOT NULL AND trace_date >= ?2 ORDER BY id DESC LIMIT 1");
    select.bindKept(1, store.exchange).bindKept(2, sinceDate);
    const int step = select.step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        return Fail(connection, "cannot read the last call", error);
    }
    found = step == SQLITE_ROW;
    if (found) {
        call.traceDate = select.text(0);
        call.traceLine = select.text(1);
        call.traceOccurrence = select.integer(2);
    }
    return true;
}

std::string SqliteCallsSql(const CallFilter& filter) {
    return std::string("SELECT ") + kCallColumns + " FROM calls " + CallFilterSql(filter) + " ORDER BY id";
}

bool SqliteForEachCall(Store& store, const CallFilter& filter, const CallVisitor& visit, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, SqliteCallsSql(filter));
    BindCallFilter(select, filter);
    if (!select.ok()) {
        return Fail(connection, "cannot read the calls", error);
    }
    return VisitRows<CallRow>(connection, select, ReadCallRow, visit, "cannot read the calls", error);
}

bool SqliteForEachJob(Store& store, const JobVisitor& visit, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, std::string("SELECT ") + kJobColumns + " FROM jobs ORDER BY jobs.id");
    return VisitRows<JobRow>(connection, select, ReadJobRow, visit, "cannot read the jobs", error);
}

// First from the day sums and the calls not summed yet, a few rows a day.
// They keep no dialled numbers, so for a prefix they speak for more calls
// than the filter's: only when they find several exchanges are the calls
// themselves looked through, up to one of another exchange than the first.
bool SqliteCallsOfSeveralExchanges(Store& store, const CallFilter& filter, bool& several, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    CallFilter ofDays = filter;
    ofDays.numberPrefix.clear();
    const std::string where = CallFilterSql(ofDays, "day");
    Statement days(connection, "SELECT exchange FROM call_days " + where +
                                   " AND calls + negative > 0 UNION SELECT exchange FROM call_day_parts " + where +
                                   " AND id > (SELECT summed_through FROM call_days_mark) LIMIT 2");
    BindCallFilter(days, ofDays);
    int exchanges = 0;
    int step = 0;
    while ((step = days.step()) == SQLITE_ROW) {
        ++exchanges;
    }
    if (step != SQLITE_DONE) {
        return Fail(connection, "cannot read the calls' exchanges", error);
    }
    several = exchanges > 1;
    if (!several || filter.numberPrefix.empty()) {
        return true;
    }
    const std::string chosen = CallFilterSql(filter);
    Statement other(connection, "SELECT 1 FROM calls " + chosen + " AND exchange <> (SELECT exchange FROM calls " +
                                    chosen + " LIMIT 1) LIMIT 1");
    BindCallFilter(other, filter);
    step = other.step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        return Fail(connection, "cannot read the calls' exchanges", error);
    }
    several = step == SQLITE_ROW;
    return true;
}

// The smallest and the largest exchange, from the index that leads with it.
bool SqliteJobsOfSeveralExchanges(Store& store, bool& several, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection,
                     "SELECT COALESCE((SELECT MIN(exchange) FROM jobs) < (SELECT MAX(exchange) FROM jobs), 0)");
    if (select.step() != SQLITE_ROW) {
        return Fail(connection, "cannot read the jobs' exchanges", error);
    }
    several = select.integer(0) != 0;
    return true;
}

bool SqliteForEachLinkStatus(Store& store, const LinkStatusVisitor& visit, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection,
                     "SELECT exchange, mode, link, host, process, started_at, updated_at, link_up, "
                     "COALESCE(last_record_at, ''), calls_today, queue_depth, spool_depth, COALESCE(last_error, '') "
                     "FROM link_status ORDER BY exchange, mode, link");
    auto readStatus = [](const Statement& row, LinkStatusRow& status) {
        status.exchange = row.text(0);
        status.mode = row.text(1);
        status.link = row.text(2);
        status.host = row.text(3);
        status.process = row.integer(4);
        status.startedAt = row.text(5);
        status.updatedAt = row.text(6);
        status.linkUp = row.integer(7) != 0;
        status.lastRecordAt = row.text(8);
        status.callsToday = row.integer(9);
        status.queueDepth = row.integer(10);
        status.spoolDepth = row.integer(11);
        status.lastError = row.text(12);
    };
    return VisitRows<LinkStatusRow>(connection, select, readStatus, visit, "cannot read the links' status", error);
}

bool SqliteForEachAlert(Store& store, const AlertFilter& filter, const AlertVisitor& visit, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    // The day ranges as ranges of the time's text, as for the calls.
    std::string sql =
        "SELECT id, exchange, alert_id, at, rule, kind, severity, state, subject, text, body FROM alerts WHERE 1";
    if (!filter.fromDate.empty()) {
        sql += " AND at >= ?1";
    }
    if (!filter.toDate.empty()) {
        sql += " AND at < ?2 || '~'";
    }
    if (!filter.rule.empty()) {
        sql += " AND rule = ?3";
    }
    Statement select(connection, sql + " ORDER BY id");
    if (!filter.fromDate.empty()) select.bind(1, filter.fromDate);
    if (!filter.toDate.empty()) select.bind(2, filter.toDate);
    if (!filter.rule.empty()) select.bind(3, filter.rule);
    auto readAlert = [](const Statement& row, AlertRow& alert) {
        alert.id = row.integer(0);
        alert.exchange = row.text(1);
        alert.alertId = row.text(2);
        alert.at = row.text(3);
        alert.rule = row.text(4);
        alert.kind = row.text(5);
        alert.severity = row.text(6);
        alert.state = row.text(7);
        alert.subject = row.text(8);
        alert.text = row.text(9);
        alert.body = row.text(10);
    };
    return VisitRows<AlertRow>(connection, select, readAlert, visit, "cannot read the alerts", error);
}

namespace {

// The report's sums: from each day's sums and the calls stored since they
// were last summed, unless a dialled number's prefix asks for the calls
// themselves (the days do not keep the numbers).
constexpr const char* kDaySumColumns =
    "day, calling, exchange, currency, cost_decimals, calls, duration_s, pulses, unpriced, cost, negative";

}  // namespace

std::string SqliteReportSql(const CallFilter& filter) {
    if (!filter.numberPrefix.empty()) {
        return std::string("SELECT ") + kDaySumColumns + " FROM call_day_parts WHERE id IN (SELECT id FROM calls " +
               CallFilterSql(filter) + ")";
    }
    const std::string where = CallFilterSql(filter, "day");
    return std::string("SELECT ") + kDaySumColumns + " FROM call_days " + where + " UNION ALL SELECT " +
           kDaySumColumns + " FROM call_day_parts " + where + " AND id > (SELECT summed_through FROM call_days_mark)";
}

namespace {

// One part of the report: a group of calls of one exchange, period and
// calling number in one currency with its decimals (unpriced calls apart).
using PartKey = std::tuple<std::string, std::string, std::string, std::string, int64_t>;

std::string PeriodOf(ReportPeriod period, const std::string& day) {
    switch (period) {
    case ReportPeriod::Day:
        return day;
    case ReportPeriod::Month:
        return day.substr(0, 7);
    case ReportPeriod::None:
        break;
    }
    return std::string();
}

// Adds `value` to `sum`; false when the sum would not fit in 64 bits.
bool Add(int64_t& sum, int64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

}  // namespace

// The sums are made here, in one pass over the rows in the order of the
// parts' keys, rather than by GROUP BY: SQLite sorts the rows of a GROUP BY
// first, which took several times as long as reading them.
bool SqliteForEachReportPart(Store& store, ReportPeriod period, const CallFilter& filter,
                             const ReportPartVisitor& visit, int64_t& negativeDurations, std::string& error) {
    SqliteConnection& connection = SqliteOf(store);
    Statement select(connection, SqliteReportSql(filter));
    BindCallFilter(select, filter);
    if (!select.ok()) {
        return Fail(connection, "cannot build the report", error);
    }
    std::map<PartKey, ReportPart> parts;
    negativeDurations = 0;
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
        if (!Add(negativeDurations, select.integer(10))) {
            error = "cannot build the report in " + connection.path + ": integer overflow";
            return false;
        }
        const int64_t calls = select.integer(5);
        if (calls == 0) {
            continue;
        }
        PartKey key{select.text(2), PeriodOf(period, select.text(0)), select.text(1), select.text(3),
                    select.integer(4)};
        auto found = parts.find(key);
        if (found == parts.end()) {
            ReportPart part;
            part.row.exchange = std::get<0>(key);
            part.row.period = std::get<1>(key);
            part.row.calling = std::get<2>(key);
            part.currency = std::get<3>(key);
            const bool priced = !part.currency.empty();
            part.decimals = priced ? static_cast<int>(std::get<4>(key)) : 0;
            if (priced) {
                part.row.cost = 0;
            }
            found = parts.emplace(std::move(key), std::move(part)).first;
        }
        ReportRow& row = found->second.row;
        const bool fits = Add(row.calls, calls) && Add(row.durationS, select.integer(6)) &&
                          Add(row.pulses, select.integer(7)) && Add(row.unpriced, select.integer(8)) &&
                          (!row.cost || Add(*row.cost, select.integer(9)));
        if (!fits) {
            error = "cannot build the report in " + connection.path + ": integer overflow";
            return false;
        }
    }
    if (step != SQLITE_DONE) {
        return Fail(connection, "cannot build the report", error);
    }
    for (const auto& [ignored, part] : parts) {
        if (!visit(part)) {
            break;
        }
    }
    return true;
}

}  // namespace pbxhost
