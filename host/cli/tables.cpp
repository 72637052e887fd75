/*
 * Lists calls, jobs, alerts and the report as a table, CSV or JSON. Calls, jobs and alerts are
 * streamed: a Start function fixes the columns, a Write function is called for each row as the
 * store reads it, and an end step closes the table with a count. The report is built in memory
 * first, so its own rows decide whether it has an exchange column. Headers, alignments, widths and
 * cells are matched by position alone, so a column added to one must be added to the others at the
 * same place. A failed write is remembered in the ListingOutput, which ends the reading early.
 */
#include "host/cli/tables.h"

#include "host/billing/money.h"
#include "host/listing/call_record.h"
#include "host/settings/settings.h"
#include "host/store/jobs.h"

namespace pbxhost {

namespace {

// A command that is neither code gives "?", so its job is still listed.
const char* JobKind(const std::string& command) {
    if (command == kAllowCommand) return "allow";
    if (command == kBarCommand) return "bar";
    return "?";
}

// Only an "s" is added, so the noun must form its plural that way: "1 call", but "0 calls" and "2
// calls".
std::string Plural(int64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A row in CSV or as a JSON object.
void WriteRecord(ListingOutput& out, ListingForm form, const std::vector<std::string>& names,
                 const std::vector<Cell>& cells) {
    // Whatever is not CSV is written as JSON here, so callers must have dealt with the table form
    // before.
    if (form == ListingForm::Csv) {
        WriteCsvRow(out, cells);
    } else {
        WriteJsonObject(out, names, cells);
    }
}

void WriteCsvHeader(ListingOutput& out, ListingForm form, const std::vector<std::string>& names) {
    // JSON needs no header, as each object is written with its names.
    if (form != ListingForm::Csv) {
        return;
    }
    std::vector<Cell> cells;
    cells.reserve(names.size());
    for (const std::string& name : names) {
        cells.push_back(Cell::Text(name));
    }
    WriteCsvRow(out, cells);
}

// Turns an empty stored text into a cell without a value, so that CSV and JSON do not show it as a
// text.
Cell Optional(const std::string& text) { return text.empty() ? Cell::Nothing() : Cell::Text(text); }

// Whether the report's rows are of more than one exchange: it shows the
// exchange column then, and leaves it out when every row is of one.
bool ManyExchanges(const std::vector<ReportRow>& rows) {
    // Comparing with the first row is enough, since two different exchanges cannot both equal it.
    // Without rows the loop does not run, and front() is not reached.
    for (const ReportRow& row : rows) {
        if (row.exchange != rows.front().exchange) {
            return true;
        }
    }
    return false;
}

// The exchange column put first into a listing's names and cells (and
// alignment), when `shown`.
template <typename Item>
void WithExchange(bool shown, std::vector<Item>& items, Item exchange) {
    // The same flag must be used for the names and for every row's cells, or the values would
    // stand one column off their headers.
    if (shown) {
        items.insert(items.begin(), std::move(exchange));
    }
}

// The digits of `number`: how wide a column of ids up to it must be.
size_t DigitsOf(int64_t number) { return std::to_string(number).size(); }

// A listing written a row at a time as the store reads them: the header or
// the table's head first, then each row, then what ends it. Whether it has
// an exchange column is decided before the first row.
struct Listing {
    // Not owned: the caller's ListingOutput must outlive the listing.
    ListingOutput* out = nullptr;
    ListingForm form = ListingForm::Table;
    // Fixed by StartListing and read again for each row, so it must not change once the header is
    // out.
    bool exchanges = false;
    std::vector<std::string> names;  // of the CSV columns and JSON members
    StreamedTable table;
    // Counted in every form, though only the table's summary shows it.
    int64_t rows = 0;
};

// Takes both the names and the table whatever the form, so that a caller describes its columns
// once; the exchange column is added only to the set the form uses.
Listing StartListing(ListingOutput& out, ListingForm form, bool exchanges, std::vector<std::string> names,
                     StreamedTable table) {
    Listing listing{&out, form, exchanges, std::move(names), std::move(table), 0};
    if (form != ListingForm::Table) {
        WithExchange<std::string>(exchanges, listing.names, "exchange");
        WriteCsvHeader(out, form, listing.names);
    } else {
        WithExchange<std::string>(exchanges, listing.table.headers, "exchange");
        WithExchange(exchanges, listing.table.rightAligned, false);
        // The zero asks for no minimum width and keeps the later widths on their columns: {4} for
        // a four-digit id becomes {0, 4}, the 4 still belonging to the id.
        WithExchange<size_t>(exchanges, listing.table.minimumWidths, 0);
    }
    return listing;
}

// One row, in the form's cells (the exchange put first when shown); only
// the cells of the listing's form are used.
void WriteListingRow(Listing& listing, const std::string& exchange, std::vector<Cell> cells,
                     std::vector<std::string> tableCells) {
    ++listing.rows;
    // The caller may leave the cells of the other form empty, as they are not looked at.
    if (listing.form != ListingForm::Table) {
        WithExchange(listing.exchanges, cells, Cell::Text(exchange));
        WriteRecord(*listing.out, listing.form, listing.names, cells);
        return;
    }
    WithExchange(listing.exchanges, tableCells, exchange);
    WriteTableRow(*listing.out, listing.table, tableCells);
}

// The table's rows to the end and its summary line; CSV and JSON end with
// their last row.
void EndListing(Listing& listing, const std::string& summary) {
    // A summary line after CSV or JSON would be read as one more record, so those forms get none.
    if (listing.form == ListingForm::Table) {
        EndTable(*listing.out, listing.table);
        Write(*listing.out, summary + "\n");
    }
}

// The call listing's counts, for the table's summary line.
struct CallCounts {
    // Both counts stay zero for CSV and JSON, because WriteCall returns before it reaches them.
    int64_t unpriced = 0;
    int64_t negative = 0;
};

// The id column's width comes from the largest id in the store, as the later rows are not known
// when the first are written: 12345 reserves five places. For CSV and JSON the caller passes 0,
// and the width goes unused.
Listing StartCalls(ListingOutput& out, ListingForm form, bool exchanges, int64_t largestId) {
    StreamedTable table{{"id", "start", "duration", "calling", "called", "pulses", "cost", "received", "note"},
                        {true, false, true, false, false, true, true, false, false},
                        {DigitsOf(largestId)},
                        kTableRowsMeasured,
                        {},
                        {},
                        false};
    return StartListing(out, form, exchanges, CallRecordNames(), std::move(table));
}

void WriteCall(Listing& listing, CallCounts& counts, const CallRow& call) {
    if (listing.form != ListingForm::Table) {
        // CallRecordCells must give its cells in the order of the CallRecordNames passed by
        // StartCalls.
        WriteListingRow(listing, call.exchange, CallRecordCells(call), {});
        return;
    }
    // Tests whether a cost is present, not its value, so a call that costs zero is still a priced
    // one. Decimals and currency are the call's own, so rows in different currencies can share the
    // column.
    const std::string cost = call.cost ? FormatAmount(*call.cost, call.costDecimals) + " " + call.currency : "unpriced";
    counts.unpriced += call.cost ? 0 : 1;
    // A call with a negative duration stays in the listing, marked in its note column, and is
    // counted for the summary.
    counts.negative += call.durationS < 0 ? 1 : 0;
    WriteListingRow(
        listing, call.exchange, {},
        {std::to_string(call.id), call.start, DurationText(call.durationS), call.calling, call.called,
         std::to_string(call.pulses), cost, call.receivedAt, call.durationS < 0 ? "negative duration" : ""});
}

// Names only the counts that are not zero, as in "3 calls, 1 unpriced". One call may be in both
// counts, so they need not add up to a part of the total.
void EndCalls(Listing& listing, const CallCounts& counts) {
    std::string summary = Plural(listing.rows, "call");
    if (counts.unpriced > 0) {
        summary += ", " + std::to_string(counts.unpriced) + " unpriced";
    }
    if (counts.negative > 0) {
        summary += ", " + std::to_string(counts.negative) + " with a negative duration";
    }
    EndListing(listing, summary);
}

// The table has two columns fewer than CSV and JSON: the command code is shown inside the job
// column, and the creation time is left out.
Listing StartJobs(ListingOutput& out, ListingForm form, bool exchanges) {
    StreamedTable table{
        {"id", "job", "directory", "category", "state", "outcome", "attempts", "result", "updated", "last message"},
        {true, false, false, false, false, false, true, false, false, false},
        {},
        kTableRowsMeasured,
        {},
        {},
        false};
    return StartListing(out, form, exchanges,
                        {"id", "command", "job", "directory", "category", "state", "outcome", "attempts", "result",
                         "created_at", "updated_at", "last_message"},
                        std::move(table));
}

void WriteJob(Listing& listing, const JobRow& job) {
    if (listing.form != ListingForm::Table) {
        // A job without an outcome or a result gets cells without a value here, while the table
        // shows blanks.
        WriteListingRow(
            listing, job.exchange,
            {Cell::Number(job.id), Cell::Text(job.command), Cell::Text(JobKind(job.command)), Cell::Text(job.directory),
             Cell::Text(job.category), Cell::Text(job.state), Optional(job.outcome), Cell::Number(job.attempts),
             Optional(job.result), Cell::Text(job.createdAt), Cell::Text(job.updatedAt), Cell::Text(job.lastMessage)},
            {});
        return;
    }
    // The kind and the code share one cell, such as "allow (...)" with the code in the brackets,
    // so an unknown command shown as "?" can still be told by its code. The std::string is needed
    // because two C strings cannot be joined with +.
    WriteListingRow(listing, job.exchange, {},
                    {std::to_string(job.id), std::string(JobKind(job.command)) + " (" + job.command + ")",
                     job.directory, job.category, job.state, job.outcome, std::to_string(job.attempts), job.result,
                     job.updatedAt, job.lastMessage});
}

Listing StartAlerts(ListingOutput& out, ListingForm form) {
    StreamedTable table{{"id", "at", "rule", "severity", "state", "subject", "text"},
                        {true, false, false, false, false, false, false},
                        {},
                        kTableRowsMeasured,
                        {},
                        {},
                        false};
    // The false keeps the exchange column out in every form, so the exchange WriteAlert passes on
    // is not shown.
    return StartListing(out, form, false,
                        {"id", "alert_id", "at", "rule", "kind", "severity", "state", "subject", "text"},
                        std::move(table));
}

void WriteAlert(Listing& listing, const AlertRow& alert) {
    // CSV and JSON also carry the alert's own id and its kind, which the table leaves out.
    if (listing.form != ListingForm::Table) {
        WriteListingRow(listing, alert.exchange,
                        {Cell::Number(alert.id), Cell::Text(alert.alertId), Cell::Text(alert.at),
                         Cell::Text(alert.rule), Cell::Text(alert.kind), Cell::Text(alert.severity),
                         Cell::Text(alert.state), Cell::Text(alert.subject), Cell::Text(alert.text)},
                        {});
        return;
    }
    WriteListingRow(
        listing, alert.exchange, {},
        {std::to_string(alert.id), alert.at, alert.rule, alert.severity, alert.state, alert.subject, alert.text});
}

// Gives "day" for ReportPeriod::None too, so callers must check first that there is a period.
const char* PeriodName(ReportPeriod period) { return period == ReportPeriod::Month ? "month" : "day"; }

// Only the table ends with the total row and the note on negative durations; CSV and JSON hold
// nothing but the report's rows.
void WriteReport(ListingOutput& out, const Report& report, ReportPeriod period, ListingForm form) {
    const bool hasPeriod = period != ReportPeriod::None;
    const bool exchanges = ManyExchanges(report.rows);
    // One number of decimals serves the whole report, unlike the call listing, where each call
    // brings its own.
    auto amount = [&report](const std::optional<int64_t>& cost) {
        return cost ? FormatAmount(*cost, report.decimals) : std::string();
    };
    if (form != ListingForm::Table) {
        std::vector<std::string> names = {"calling", "calls", "duration_s", "pulses", "cost", "currency", "unpriced"};
        // The period goes in front of the number and then the exchange in front of the period,
        // giving exchange, period, calling. Each row's cells below are put together in the same
        // order.
        if (hasPeriod) {
            names.insert(names.begin(), PeriodName(period));
        }
        WithExchange<std::string>(exchanges, names, "exchange");
        WriteCsvHeader(out, form, names);
        for (const ReportRow& row : report.rows) {
            // A row without a cost gets no currency either, so that it cannot be taken for an
            // amount of zero.
            std::vector<Cell> cells = {Cell::Text(row.calling),
                                       Cell::Number(row.calls),
                                       Cell::Number(row.durationS),
                                       Cell::Number(row.pulses),
                                       row.cost ? Cell::Amount(amount(row.cost)) : Cell::Nothing(),
                                       row.cost ? Optional(report.currency) : Cell::Nothing(),
                                       Cell::Number(row.unpriced)};
            if (hasPeriod) {
                cells.insert(cells.begin(), Cell::Text(row.period));
            }
            WithExchange(exchanges, cells, Cell::Text(row.exchange));
            WriteRecord(out, form, names, cells);
        }
        return;
    }
    TextTable table;
    // The currency stands in the header instead of in every cell; a report without one is headed
    // plain "cost".
    const std::string costHeader = report.currency.empty() ? "cost" : "cost " + report.currency;
    table.headers = {"calling", "calls", "duration", "pulses", costHeader, "unpriced"};
    table.rightAligned = {false, true, true, true, true, true};
    if (hasPeriod) {
        table.headers.insert(table.headers.begin(), PeriodName(period));
        table.rightAligned.insert(table.rightAligned.begin(), false);
    }
    WithExchange<std::string>(exchanges, table.headers, "exchange");
    WithExchange(exchanges, table.rightAligned, false);
    for (const ReportRow& row : report.rows) {
        std::vector<std::string> cells = {row.calling,
                                          std::to_string(row.calls),
                                          DurationText(row.durationS),
                                          std::to_string(row.pulses),
                                          row.cost ? amount(row.cost) : "-",
                                          std::to_string(row.unpriced)};
        if (hasPeriod) {
            cells.insert(cells.begin(), row.period);
        }
        WithExchange(exchanges, cells, row.exchange);
        table.rows.push_back(cells);
    }
    // The total goes through the same steps as a row, but with blank period and exchange cells,
    // which keep its sums under the right headers. It is written even when the report has no rows.
    const ReportRow& total = report.total;
    std::vector<std::string> cells = {total.calling,
                                      std::to_string(total.calls),
                                      DurationText(total.durationS),
                                      std::to_string(total.pulses),
                                      total.cost ? amount(total.cost) : "-",
                                      std::to_string(total.unpriced)};
    if (hasPeriod) {
        cells.insert(cells.begin(), "");
    }
    WithExchange<std::string>(exchanges, cells, "");
    table.rows.push_back(cells);
    WriteTable(out, table);
    // Explains why the sums can cover fewer calls than the call listing shows.
    if (report.negativeDurations > 0) {
        Write(out, Plural(report.negativeDurations, "call") + " with a negative duration left out of the sums\n");
    }
}

}  // namespace

std::string DurationText(int64_t seconds) {
    // The sign is taken off first, because division and remainder of a negative number would give
    // negative parts: -125 is split as 125 and becomes "-2:05".
    const bool negative = seconds < 0;
    const int64_t magnitude = negative ? -seconds : seconds;
    // The longest text, a sign, 16 digits of hours, ":mm:ss" and the ending null, takes 24 bytes.
    char text[48];
    if (magnitude >= 3600) {
        // For 7384 seconds: 7384 / 3600 is 2, 7384 / 60 % 60 is 123 % 60 = 3, and 7384 % 60 is 4,
        // giving "2:03:04". The casts match %lld, as int64_t may be another type than long long.
        std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", negative ? "-" : "",
                      static_cast<long long>(magnitude / 3600), static_cast<long long>(magnitude / 60 % 60),
                      static_cast<long long>(magnitude % 60));
    } else {
        // Below an hour the minutes are not padded: 7 seconds give "0:07".
        std::snprintf(text, sizeof text, "%s%lld:%02lld", negative ? "-" : "", static_cast<long long>(magnitude / 60),
                      static_cast<long long>(magnitude % 60));
    }
    return text;
}

// The listings below write each row as the store hands it over and stop
// reading once the output has failed (a reader that closed the pipe).
bool PrintCalls(Store& store, const CallFilter& filter, ListingForm form, std::FILE* file, std::string& error) {
    bool exchanges = false;
    int64_t largestId = 0;
    // Both questions are asked before anything is written, so a failure here leaves the output
    // empty. The largest id is read for the table only.
    if (!CallsOfSeveralExchanges(store, filter, exchanges, error) ||
        (form == ListingForm::Table && !ReadLargestCallId(store, largestId, error))) {
        return false;
    }
    ListingOutput out{file};
    Listing listing = StartCalls(out, form, exchanges, largestId);
    CallCounts counts;
    const bool listed = ForEachCall(
        store, filter,
        [&](const CallRow& call) {
            WriteCall(listing, counts, call);
            return out.failure == 0;
        },
        error);
    // When reading fails, the summary is left out, so a partial table does not end with a count
    // that looks complete.
    if (!listed) {
        return false;
    }
    EndCalls(listing, counts);
    return FinishListing(out, error);
}

bool PrintJobs(Store& store, const std::string& exchange, ListingForm form, std::FILE* file, std::string& error) {
    bool exchanges = false;
    // With an exchange given, all printed rows are of that one, so the column stays off and the
    // store is not asked.
    if (exchange.empty() && !JobsOfSeveralExchanges(store, exchanges, error)) {
        return false;
    }
    ListingOutput out{file};
    Listing listing = StartJobs(out, form, exchanges);
    const bool listed = ForEachJob(
        store,
        [&](const JobRow& job) {
            // The jobs are filtered here, after reading; those passed over do not reach WriteJob
            // and so are not in the final count.
            if (exchange.empty() || job.exchange == exchange) {
                WriteJob(listing, job);
            }
            return out.failure == 0;
        },
        error);
    if (!listed) {
        return false;
    }
    EndListing(listing, Plural(listing.rows, "job"));
    return FinishListing(out, error);
}

bool PrintAlerts(Store& store, const AlertFilter& filter, ListingForm form, std::FILE* file, std::string& error) {
    ListingOutput out{file};
    Listing listing = StartAlerts(out, form);
    // Returning false asks the store to stop, as in the listings above.
    const auto write = [&](const AlertRow& alert) {
        WriteAlert(listing, alert);
        return out.failure == 0;
    };
    if (!ForEachAlert(store, filter, write, error)) {
        return false;
    }
    EndListing(listing, Plural(listing.rows, "alert"));
    return FinishListing(out, error);
}

bool PrintReport(Store& store, ReportPeriod period, const CallFilter& filter, ListingForm form, std::FILE* file,
                 int64_t& negativeDurations, std::string& error) {
    Report report;
    if (!BuildReport(store, period, filter, report, error)) {
        return false;
    }
    // Set as soon as the report is built, so the caller has it even when writing then fails; if
    // building fails, it is left as it was.
    negativeDurations = report.negativeDurations;
    ListingOutput out{file};
    WriteReport(out, report, period, form);
    return FinishListing(out, error);
}

}  // namespace pbxhost
