// The PostgreSQL backend's reads: the calls and jobs of the listings, row
// by row as the server sends them, the hosts' status and the report's sums.
#include <cerrno>
#include <cstdlib>

#include "host/store/postgres/postgres_backend.h"

namespace pbxhost {

// Turns each question about calls, jobs, links, alerts and report sums into SQL text with numbered
// values, and hands the rows back through a visitor. Filters become text and values together,
// because a placeholder's number is the place of its value in the statement's PostgresValues.
// ReadPostgresRows then opens the connection if needed, runs the statement and words a failure.
// Rows are read by column position, so a SELECT list and the code that reads it must change
// together; this list is bound in that way to ReadCallRow. The values refer to the filter's
// strings, which must stay in place until the statement has run.
const char* const kPostgresCallColumns =
    "id, exchange, start, duration_s, calling, called, pulses, received_at, cost, cost_decimals, currency";

// Fills a call from a row selected with kPostgresCallColumns, whose order gives the numbers 0 to
// 10 used here. Fields outside that list, such as the trace ones, keep what they held.
void ReadCallRow(const PGresult* rows, int row, CallRow& call) {
    call.id = PostgresInteger(rows, row, 0);
    call.exchange = PostgresText(rows, row, 1);
    call.start = PostgresText(rows, row, 2);
    call.durationS = PostgresInteger(rows, row, 3);
    call.calling = PostgresText(rows, row, 4);
    call.called = PostgresText(rows, row, 5);
    call.pulses = PostgresInteger(rows, row, 6);
    call.receivedAt = PostgresText(rows, row, 7);
    // Callers fill one CallRow again for row after row, so the price is cleared first: an unpriced
    // call after a priced one would otherwise show the earlier cost and currency.
    call.cost.reset();
    call.costDecimals = 0;
    call.currency.clear();
    // A NULL cost means unpriced, which is not the same as free. PostgresInteger gives 0 for NULL,
    // so without this test an unpriced call would come out with a cost of 0.
    if (!PostgresIsNull(rows, row, 8)) {
        call.cost = PostgresInteger(rows, row, 8);
        call.costDecimals = static_cast<int>(PostgresInteger(rows, row, 9));
        call.currency = PostgresText(rows, row, 10);
    }
}

// The WHERE clause that `filter` asks for, its values appended to
// `values` ("WHERE TRUE" when it asks for nothing). As in the SQLite store,
// the day ranges are ranges of the start's text (of the C collation): a
// day's "YYYY-MM-DD" sorts before each of its times, "YYYY-MM-DD~" after
// them, and a start that is not a date after ':', past every date.
// The day's sums of call_days are filtered the same way, by their day
// (`timeColumn`), which is the start's first ten characters.
std::string CallFilterSql(const CallFilter& filter, PostgresValues& values, const std::string& timeColumn) {
    // A condition that is true for each row lets every later one begin with AND, here and in the
    // callers that append their own.
    std::string sql = "WHERE TRUE";
    // Appends a value and answers its placeholder. The number is the count after appending, so a
    // clause built on values that already hold two goes on with $3. Only a reference to the text
    // is kept, so it must be given a string of the filter, not a temporary.
    auto next = [&values](const std::string& value) {
        values.text(value);
        return "$" + std::to_string(values.count());
    };
    if (!filter.fromDate.empty()) {
        sql += " AND " + timeColumn + " >= " + next(filter.fromDate);
        // Needed only when the range is open at its end: an upper day, when given, already sorts
        // before ':' and so keeps out the starts that are not dates.
        if (filter.toDate.empty()) {
            sql += " AND " + timeColumn + " < ':'";
        }
    }
    if (!filter.toDate.empty()) {
        // The last day is included whole: with toDate 2024-05-31, a start of "2024-05-31 23:59:59"
        // sorts below "2024-05-31~" because a space sorts before '~', while "2024-06-01" sorts
        // above it. A bare day from call_days passes the same test.
        sql += " AND " + timeColumn + " < " + next(filter.toDate) + " || '~'";
    }
    if (!filter.extension.empty()) {
        sql += " AND calling = " + next(filter.extension);
    }
    // A plain comparison: the prefix is text, not a LIKE pattern.
    if (!filter.numberPrefix.empty()) {
        // One value serves both places, since a numbered placeholder may be repeated. For the
        // prefix 0049 the first four characters of the called number are compared with 0049. The
        // condition names the column called, so a filter meant for call_days must come without a
        // prefix.
        const std::string prefix = next(filter.numberPrefix);
        sql += " AND substr(called, 1, length(" + prefix + ")) = " + prefix;
    }
    if (!filter.exchange.empty()) {
        sql += " AND exchange = " + next(filter.exchange);
    }
    return sql;
}

namespace {

// An SQL expression over a column named day, which both of the report's sources must supply. A
// month is the first seven characters, 2024-05 of 2024-05-31; without a period each row gets the
// same constant, so that grouping by it splits nothing.
const char* PeriodSql(ReportPeriod period) {
    switch (period) {
    case ReportPeriod::Day:
        return "day";
    case ReportPeriod::Month:
        return "substr(day, 1, 7)";
    case ReportPeriod::None:
        break;
    }
    return "''";
}

// A sum as PostgreSQL gives it (numeric: never overflowing), into 64 bits.
bool ReadSum(const PGresult* rows, int row, int column, int64_t& sum) {
    // SUM gives NULL when it had no value to add, as for the cost of unpriced calls. That counts
    // as 0 here; a caller to whom the difference matters tests for NULL itself.
    if (PostgresIsNull(rows, row, column)) {
        sum = 0;
        return true;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old error would look
    // like a failure of this number.
    errno = 0;
    char* end = nullptr;
    const char* text = PQgetvalue(rows, row, column);
    sum = std::strtoll(text, &end, 10);
    // All three tests are needed: 9223372036854775808, one above the largest 64-bit value, sets
    // errno; text without a number leaves end at its start; a fraction such as 1.5 leaves end at
    // the point.
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

// The common path of the reads. Both steps report into the same result, and the second runs only
// when the first succeeded, so the error describes the step that failed. A read can fail after
// some rows were visited, so on false the caller must not take what it has seen for the whole
// answer.
bool ReadPostgresRows(Store& store, const PostgresStatement& select, const char* what, const PostgresRowVisitor& visit,
                      std::string& error) {
    PostgresConnection& connection = PostgresOf(store);
    PostgresResult result;
    if (!EnsurePostgresConnection(connection, result) || !RunPostgres(connection, select, result, visit)) {
        error = PostgresFailure(connection, what, result);
        return false;
    }
    return true;
}

// Finds the row with the highest id among this store's exchange's traced calls since the date: the
// last one recorded, not the one with the latest trace date. Only the three trace fields of the
// call are filled, and without a match the call is left as it was.
bool PostgresFindLastTracedCall(Store& store, const std::string& sinceDate, CallRow& call, bool& found,
                                std::string& error) {
    PostgresValues values;
    values.text(store.exchange).text(sinceDate);
    PostgresStatement select;
    // From the newest row back: the last calls are almost always the day's.
    select.sql =
        "SELECT trace_date, trace_line, trace_occurrence FROM calls WHERE exchange = $1 AND trace_line IS NOT NULL "
        "AND trace_date >= $2 ORDER BY id DESC LIMIT 1";
    select.values = &values;
    // Cleared before the read, so that no row and a failed read both leave it false.
    found = false;
    return ReadPostgresRows(
        store, select, "cannot read the last call",
        [&](const PGresult* rows, int row) {
            found = true;
            call.traceDate = PostgresText(rows, row, 0);
            call.traceLine = PostgresText(rows, row, 1);
            call.traceOccurrence = PostgresInteger(rows, row, 2);
            return true;
        },
        error);
}

// Lists the matching calls in the order of their ids. The visitor's answer is passed on as the row
// visitor's, so a caller can end the listing early.
bool PostgresForEachCall(Store& store, const CallFilter& filter, const CallVisitor& visit, std::string& error) {
    PostgresValues values;
    PostgresStatement select;
    select.sql =
        std::string("SELECT ") + kPostgresCallColumns + " FROM calls " + CallFilterSql(filter, values) + " ORDER BY id";
    select.values = &values;
    CallRow call;
    return ReadPostgresRows(
        store, select, "cannot read the calls",
        [&](const PGresult* rows, int row) {
            ReadCallRow(rows, row, call);
            return visit(call);
        },
        error);
}

bool PostgresForEachJob(Store& store, const JobVisitor& visit, std::string& error) {
    PostgresStatement select;
    // The message shown with a job is its newest, the one with the highest id. The subquery keeps
    // one row per job, which a plain join with messages would not, and a job without messages is
    // still listed.
    select.sql =
        "SELECT jobs.id, jobs.exchange, jobs.command, jobs.directory, jobs.category, jobs.state, jobs.attempts, "
        "COALESCE(jobs.result, ''), jobs.created_at, jobs.updated_at, "
        "COALESCE((SELECT m.text FROM messages m WHERE m.job_id = jobs.id ORDER BY m.id DESC LIMIT 1), ''), "
        "COALESCE(jobs.outcome, '') FROM jobs ORDER BY jobs.id";
    JobRow job;
    return ReadPostgresRows(
        store, select, "cannot read the jobs",
        [&](const PGresult* rows, int row) {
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
            return visit(job);
        },
        error);
}

// From the day sums, a few rows a day. They keep no dialled numbers, so
// for a prefix they speak for more calls than the filter's: only when they
// find several exchanges are the calls themselves looked through, up to
// one of another exchange than the first.
bool PostgresCallsOfSeveralExchanges(Store& store, const CallFilter& filter, bool& several, std::string& error) {
    // The copy must live as long as the statement, because the values point into its strings. The
    // prefix is dropped since call_days has no column to compare it with.
    CallFilter ofDays = filter;
    ofDays.numberPrefix.clear();
    PostgresValues values;
    PostgresStatement days;
    // Two different exchanges settle the question, hence the limit. The column calls leaves out
    // those with a negative duration, which are counted in negative; the sum therefore keeps days
    // that hold only such calls and passes over rows that count none.
    days.sql = "SELECT DISTINCT exchange FROM call_days " + CallFilterSql(ofDays, values, "day") +
               " AND calls + negative > 0 LIMIT 2";
    days.values = &values;
    int exchanges = 0;
    const bool read = ReadPostgresRows(
        store, days, "cannot read the calls' exchanges",
        [&exchanges](const PGresult*, int) {
            ++exchanges;
            return true;
        },
        error);
    several = exchanges > 1;
    // A prefix can only narrow the choice: if the wider set holds at most one exchange, so does
    // the narrower one, and the calls need not be searched. Without a prefix the day sums already
    // answer exactly.
    if (!read || !several || filter.numberPrefix.empty()) {
        return read;
    }
    PostgresValues otherValues;
    PostgresStatement other;
    // The filter is written twice, so its values are appended twice and each clause names its own
    // numbers; a filter of a prefix alone gives $1 and $2 with the same text. It does not matter
    // which call the inner SELECT finds: if there are two exchanges, some call differs from it.
    // When no call matches, the comparison is with NULL and yields no row.
    other.sql = "SELECT 1 FROM calls " + CallFilterSql(filter, otherValues) +
                " AND exchange <> (SELECT exchange FROM calls " + CallFilterSql(filter, otherValues) +
                " LIMIT 1) LIMIT 1";
    other.values = &otherValues;
    // Still true from the day sums at this point; from here only a row found may make it true
    // again.
    several = false;
    return ReadPostgresRows(
        store, other, "cannot read the calls' exchanges",
        [&several](const PGresult*, int) {
            several = true;
            return true;
        },
        error);
}

// The smallest and the largest exchange, from the index that leads with it.
bool PostgresJobsOfSeveralExchanges(Store& store, bool& several, std::string& error) {
    PostgresStatement select;
    // With one exchange the smallest equals the largest and the comparison is false; with no jobs
    // both are NULL, which COALESCE turns into FALSE. The cast makes the answer 0 or 1, since
    // PostgreSQL would write a boolean as f or t, which does not read as an integer.
    select.sql = "SELECT COALESCE((SELECT MIN(exchange) FROM jobs) < (SELECT MAX(exchange) FROM jobs), FALSE)::int";
    return ReadPostgresRows(
        store, select, "cannot read the jobs' exchanges",
        [&several](const PGresult* rows, int row) {
            several = PostgresInteger(rows, row, 0) != 0;
            return true;
        },
        error);
}

// Hands out one row for each link status, sorted by exchange, mode and link, so the rows of one
// exchange come together.
bool PostgresForEachLinkStatus(Store& store, const LinkStatusVisitor& visit, std::string& error) {
    PostgresStatement select;
    select.sql =
        "SELECT exchange, mode, link, host, process, started_at, updated_at, link_up, COALESCE(last_record_at, ''), "
        "calls_today, queue_depth, spool_depth, COALESCE(last_error, '') FROM link_status "
        "ORDER BY exchange, mode, link";
    LinkStatusRow status;
    return ReadPostgresRows(
        store, select, "cannot read the links' status",
        [&](const PGresult* rows, int row) {
            status.exchange = PostgresText(rows, row, 0);
            status.mode = PostgresText(rows, row, 1);
            status.link = PostgresText(rows, row, 2);
            status.host = PostgresText(rows, row, 3);
            status.process = PostgresInteger(rows, row, 4);
            status.startedAt = PostgresText(rows, row, 5);
            status.updatedAt = PostgresText(rows, row, 6);
            status.linkUp = PostgresInteger(rows, row, 7) != 0;
            status.lastRecordAt = PostgresText(rows, row, 8);
            status.callsToday = PostgresInteger(rows, row, 9);
            status.queueDepth = PostgresInteger(rows, row, 10);
            status.spoolDepth = PostgresInteger(rows, row, 11);
            status.lastError = PostgresText(rows, row, 12);
            return visit(status);
        },
        error);
}

// Lists alerts in the order of their ids, each condition added only when the filter asks for it.
// As in CallFilterSql, a value is appended before its number is taken from the count; the other
// way round, the placeholder would name the value before it.
bool PostgresForEachAlert(Store& store, const AlertFilter& filter, const AlertVisitor& visit, std::string& error) {
    PostgresValues values;
    // The day ranges as ranges of the time's text, as for the calls.
    std::string sql =
        "SELECT id, exchange, alert_id, at, rule, kind, severity, state, subject, text, body FROM alerts WHERE TRUE";
    if (!filter.fromDate.empty()) {
        values.text(filter.fromDate);
        sql += " AND at >= $" + std::to_string(values.count());
    }
    if (!filter.toDate.empty()) {
        values.text(filter.toDate);
        sql += " AND at < $" + std::to_string(values.count()) + " || '~'";
    }
    if (!filter.rule.empty()) {
        values.text(filter.rule);
        sql += " AND rule = $" + std::to_string(values.count());
    }
    PostgresStatement select;
    select.sql = sql + " ORDER BY id";
    select.values = &values;
    AlertRow alert;
    return ReadPostgresRows(
        store, select, "cannot read the alerts",
        [&](const PGresult* rows, int row) {
            alert.id = PostgresInteger(rows, row, 0);
            alert.exchange = PostgresText(rows, row, 1);
            alert.alertId = PostgresText(rows, row, 2);
            alert.at = PostgresText(rows, row, 3);
            alert.rule = PostgresText(rows, row, 4);
            alert.kind = PostgresText(rows, row, 5);
            alert.severity = PostgresText(rows, row, 6);
            alert.state = PostgresText(rows, row, 7);
            alert.subject = PostgresText(rows, row, 8);
            alert.text = PostgresText(rows, row, 9);
            alert.body = PostgresText(rows, row, 10);
            return visit(alert);
        },
        error);
}

// Hands out the parts first and then, with a second statement, counts the calls of negative
// duration, which the parts leave out. A caller therefore has that count only after a successful
// return, and may have received parts before a false one.
bool PostgresForEachReportPart(Store& store, ReportPeriod period, const CallFilter& filter,
                               const ReportPartVisitor& visit, int64_t& negativeDurations, std::string& error) {
    // From each day's sums, unless a dialled number's prefix asks for the
    // calls themselves; each part a group of one exchange, period, calling
    // number and currency (none: the unpriced calls), as in the SQLite store.
    const bool fromDays = filter.numberPrefix.empty();
    PostgresValues values;
    PostgresStatement select;
    if (fromDays) {
        // The day sums mark unpriced calls with a blank currency and -1 decimals; these become
        // NULL here, so that both queries give the same ten columns with the same meaning.
        // Grouping by currency and decimals keeps unlike amounts apart: 150 with two decimals is
        // 1.50, with three 0.150, and they must not be added. HAVING drops groups left with
        // nothing but negative durations.
        select.sql = std::string("SELECT ") + PeriodSql(period) +
                     ", calling, SUM(calls), SUM(duration_s), SUM(pulses), SUM(unpriced), "
                     "CASE WHEN currency <> '' THEN SUM(cost) END, NULLIF(cost_decimals, -1), NULLIF(currency, ''), "
                     "exchange FROM call_days " +
                     CallFilterSql(filter, values, "day") +
                     " GROUP BY exchange, 1, 2, currency, cost_decimals HAVING SUM(calls) > 0 ORDER BY exchange, 1, 2";
    } else {
        // The inner SELECT makes the day column that PeriodSql needs from the start's first ten
        // characters. COUNT(cost) skips NULLs, so its difference from COUNT(*) is the number of
        // unpriced calls.
        select.sql = std::string("SELECT ") + PeriodSql(period) +
                     ", calling, COUNT(*), SUM(duration_s), SUM(pulses), COUNT(*) - COUNT(cost), SUM(cost), "
                     "cost_decimals, currency, exchange FROM (SELECT substr(start, 1, 10) AS day, * FROM calls " +
                     CallFilterSql(filter, values) +
                     " AND duration_s >= 0) AS chosen GROUP BY exchange, 1, 2, currency, cost_decimals "
                     "ORDER BY exchange, 1, 2";
    }
    select.values = &values;
    ReportPart part;
    // Kept outside the visitor, whose false only stops the rows and cannot say whether a sum was
    // too large or the caller had enough.
    bool fits = true;
    const bool read = ReadPostgresRows(
        store, select, "cannot build the report",
        [&](const PGresult* rows, int row) {
            part.row.period = PostgresText(rows, row, 0);
            part.row.calling = PostgresText(rows, row, 1);
            part.row.calls = PostgresInteger(rows, row, 2);
            part.row.exchange = PostgresText(rows, row, 9);
            int64_t cost = 0;
            // The cost is read even when NULL, giving 0, and the NULL test below decides whether
            // the part has a cost at all.
            fits = ReadSum(rows, row, 3, part.row.durationS) && ReadSum(rows, row, 4, part.row.pulses) &&
                   ReadSum(rows, row, 6, cost);
            part.row.unpriced = PostgresInteger(rows, row, 5);
            part.row.cost.reset();
            part.decimals = 0;
            part.currency.clear();
            if (!PostgresIsNull(rows, row, 6)) {
                part.row.cost = cost;
                part.decimals = static_cast<int>(PostgresInteger(rows, row, 7));
                part.currency = PostgresText(rows, row, 8);
            }
            // The sums are checked first, so a part with an unreadable sum does not reach the
            // caller. Stopping here also keeps a later row from setting fits back to true.
            return fits && visit(part);
        },
        error);
    if (!read) {
        return false;
    }
    // The statement itself succeeded in this case, so no error has been written yet and it is
    // worded here.
    if (!fits) {
        error = "cannot build the report in " + PostgresOf(store).name + ": a sum is too large for 64 bits";
        return false;
    }
    PostgresValues negativeValues;
    PostgresStatement negative;
    // Uses the same source and filter as the parts, so that the count belongs to the same choice
    // of calls. Only the chosen branch is evaluated, and so only its values are appended. SUM over
    // no days is NULL, hence the COALESCE; COUNT gives 0 by itself.
    negative.sql =
        fromDays ? "SELECT COALESCE(SUM(negative), 0) FROM call_days " + CallFilterSql(filter, negativeValues, "day")
                 : "SELECT COUNT(*) FROM calls " + CallFilterSql(filter, negativeValues) + " AND duration_s < 0";
    negative.values = &negativeValues;
    return ReadPostgresRows(
        store, negative, "cannot build the report",
        [&negativeDurations](const PGresult* rows, int row) {
            negativeDurations = PostgresInteger(rows, row, 0);
            return true;
        },
        error);
}

}  // namespace pbxhost
