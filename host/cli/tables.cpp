#include "host/cli/tables.h"

#include "host/billing/money.h"
#include "host/listing/call_record.h"
#include "host/settings/settings.h"
#include "host/store/jobs.h"

namespace pbxhost {

namespace {

const char* JobKind(const std::string& command) {
    if (command == kAllowCommand) return "allow";
    if (command == kBarCommand) return "bar";
    return "?";
}

std::string Plural(int64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A row in CSV or as a JSON object.
void WriteRecord(ListingOutput& out, ListingForm form, const std::vector<std::string>& names,
                 const std::vector<Cell>& cells) {
    if (form == ListingForm::Csv) {
        WriteCsvRow(out, cells);
    } else {
        WriteJsonObject(out, names, cells);
    }
}

void WriteCsvHeader(ListingOutput& out, ListingForm form, const std::vector<std::string>& names) {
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

Cell Optional(const std::string& text) { return text.empty() ? Cell::Nothing() : Cell::Text(text); }

// Whether the rows are of more than one exchange: a listing shows the
// exchange column then, and leaves it out when every row is of one.
template <typename Row>
bool ManyExchanges(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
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
    if (shown) {
        items.insert(items.begin(), std::move(exchange));
    }
}

void WriteCalls(ListingOutput& out, const std::vector<CallRow>& calls, ListingForm form) {
    const bool exchanges = ManyExchanges(calls);
    if (form != ListingForm::Table) {
        std::vector<std::string> names = CallRecordNames();
        WithExchange<std::string>(exchanges, names, "exchange");
        WriteCsvHeader(out, form, names);
        for (const CallRow& call : calls) {
            std::vector<Cell> cells = CallRecordCells(call);
            WithExchange(exchanges, cells, Cell::Text(call.exchange));
            WriteRecord(out, form, names, cells);
        }
        return;
    }
    TextTable table{{"id", "start", "duration", "calling", "called", "pulses", "cost", "received", "note"},
                    {true, false, true, false, false, true, true, false, false},
                    {}};
    WithExchange<std::string>(exchanges, table.headers, "exchange");
    WithExchange(exchanges, table.rightAligned, false);
    int64_t unpriced = 0;
    int64_t negative = 0;
    for (const CallRow& call : calls) {
        const std::string cost =
            call.cost ? FormatAmount(*call.cost, call.costDecimals) + " " + call.currency : "unpriced";
        unpriced += call.cost ? 0 : 1;
        negative += call.durationS < 0 ? 1 : 0;
        std::vector<std::string> cells = {std::to_string(call.id),
                                          call.start,
                                          DurationText(call.durationS),
                                          call.calling,
                                          call.called,
                                          std::to_string(call.pulses),
                                          cost,
                                          call.receivedAt,
                                          call.durationS < 0 ? "negative duration" : ""};
        WithExchange(exchanges, cells, call.exchange);
        table.rows.push_back(std::move(cells));
    }
    WriteTable(out, table);
    std::string summary = Plural(static_cast<int64_t>(calls.size()), "call");
    if (unpriced > 0) {
        summary += ", " + std::to_string(unpriced) + " unpriced";
    }
    if (negative > 0) {
        summary += ", " + std::to_string(negative) + " with a negative duration";
    }
    Write(out, summary + "\n");
}

void WriteJobs(ListingOutput& out, const std::vector<JobRow>& jobs, ListingForm form) {
    const bool exchanges = ManyExchanges(jobs);
    if (form != ListingForm::Table) {
        std::vector<std::string> names = {"id",      "command",  "job",    "directory",  "category",   "state",
                                          "outcome", "attempts", "result", "created_at", "updated_at", "last_message"};
        WithExchange<std::string>(exchanges, names, "exchange");
        WriteCsvHeader(out, form, names);
        for (const JobRow& job : jobs) {
            std::vector<Cell> cells = {
                Cell::Number(job.id),      Cell::Text(job.command),    Cell::Text(JobKind(job.command)),
                Cell::Text(job.directory), Cell::Text(job.category),   Cell::Text(job.state),
                Optional(job.outcome),     Cell::Number(job.attempts), Optional(job.result),
                Cell::Text(job.createdAt), Cell::Text(job.updatedAt),  Cell::Text(job.lastMessage)};
            WithExchange(exchanges, cells, Cell::Text(job.exchange));
            WriteRecord(out, form, names, cells);
        }
        return;
    }
    TextTable table{
        {"id", "job", "directory", "category", "state", "outcome", "attempts", "result", "updated", "last message"},
        {true, false, false, false, false, false, true, false, false, false},
        {}};
    WithExchange<std::string>(exchanges, table.headers, "exchange");
    WithExchange(exchanges, table.rightAligned, false);
    for (const JobRow& job : jobs) {
        std::vector<std::string> cells = {std::to_string(job.id),
                                          std::string(JobKind(job.command)) + " (" + job.command + ")",
                                          job.directory,
                                          job.category,
                                          job.state,
                                          job.outcome,
                                          std::to_string(job.attempts),
                                          job.result,
                                          job.updatedAt,
                                          job.lastMessage};
        WithExchange(exchanges, cells, job.exchange);
        table.rows.push_back(std::move(cells));
    }
    WriteTable(out, table);
    Write(out, Plural(static_cast<int64_t>(jobs.size()), "job") + "\n");
}

void WriteAlertListing(ListingOutput& out, const std::vector<AlertRow>& alerts, ListingForm form) {
    if (form != ListingForm::Table) {
        const std::vector<std::string> names = {"id",       "alert_id", "at",      "rule", "kind",
                                                "severity", "state",    "subject", "text"};
        WriteCsvHeader(out, form, names);
        for (const AlertRow& alert : alerts) {
            WriteRecord(out, form, names,
                        {Cell::Number(alert.id), Cell::Text(alert.alertId), Cell::Text(alert.at),
                         Cell::Text(alert.rule), Cell::Text(alert.kind), Cell::Text(alert.severity),
                         Cell::Text(alert.state), Cell::Text(alert.subject), Cell::Text(alert.text)});
        }
        return;
    }
    TextTable table{{"id", "at", "rule", "severity", "state", "subject", "text"},
                    {true, false, false, false, false, false, false},
                    {}};
    for (const AlertRow& alert : alerts) {
        table.rows.push_back(
            {std::to_string(alert.id), alert.at, alert.rule, alert.severity, alert.state, alert.subject, alert.text});
    }
    WriteTable(out, table);
    Write(out, Plural(static_cast<int64_t>(alerts.size()), "alert") + "\n");
}

const char* PeriodName(ReportPeriod period) { return period == ReportPeriod::Month ? "month" : "day"; }

void WriteReport(ListingOutput& out, const Report& report, ReportPeriod period, ListingForm form) {
    const bool hasPeriod = period != ReportPeriod::None;
    const bool exchanges = ManyExchanges(report.rows);
    auto amount = [&report](const std::optional<int64_t>& cost) {
        return cost ? FormatAmount(*cost, report.decimals) : std::string();
    };
    if (form != ListingForm::Table) {
        std::vector<std::string> names = {"calling", "calls", "duration_s", "pulses", "cost", "currency", "unpriced"};
        if (hasPeriod) {
            names.insert(names.begin(), PeriodName(period));
        }
        WithExchange<std::string>(exchanges, names, "exchange");
        WriteCsvHeader(out, form, names);
        for (const ReportRow& row : report.rows) {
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
    if (report.negativeDurations > 0) {
        Write(out, Plural(report.negativeDurations, "call") + " with a negative duration left out of the sums\n");
    }
}

}  // namespace

std::string DurationText(int64_t seconds) {
    const bool negative = seconds < 0;
    const int64_t magnitude = negative ? -seconds : seconds;
    char text[48];
    if (magnitude >= 3600) {
        std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", negative ? "-" : "",
                      static_cast<long long>(magnitude / 3600), static_cast<long long>(magnitude / 60 % 60),
                      static_cast<long long>(magnitude % 60));
    } else {
        std::snprintf(text, sizeof text, "%s%lld:%02lld", negative ? "-" : "", static_cast<long long>(magnitude / 60),
                      static_cast<long long>(magnitude % 60));
    }
    return text;
}

bool PrintCalls(Store& store, const CallFilter& filter, ListingForm form, std::FILE* file, std::string& error) {
    std::vector<CallRow> calls;
    if (!ListCalls(store, filter, calls, error)) {
        return false;
    }
    ListingOutput out{file};
    WriteCalls(out, calls, form);
    return FinishListing(out, error);
}

bool PrintJobs(Store& store, const std::string& exchange, ListingForm form, std::FILE* file, std::string& error) {
    std::vector<JobRow> jobs;
    const bool listed = ForEachJob(
        store,
        [&](const JobRow& job) {
            if (exchange.empty() || job.exchange == exchange) {
                jobs.push_back(job);
            }
            return true;
        },
        error);
    if (!listed) {
        return false;
    }
    ListingOutput out{file};
    WriteJobs(out, jobs, form);
    return FinishListing(out, error);
}

bool PrintAlerts(Store& store, const AlertFilter& filter, ListingForm form, std::FILE* file, std::string& error) {
    std::vector<AlertRow> alerts;
    const auto keep = [&alerts](const AlertRow& alert) {
        alerts.push_back(alert);
        return true;
    };
    if (!ForEachAlert(store, filter, keep, error)) {
        return false;
    }
    ListingOutput out{file};
    WriteAlertListing(out, alerts, form);
    return FinishListing(out, error);
}

bool PrintReport(Store& store, ReportPeriod period, const CallFilter& filter, ListingForm form, std::FILE* file,
                 int64_t& negativeDurations, std::string& error) {
    Report report;
    if (!BuildReport(store, period, filter, report, error)) {
        return false;
    }
    negativeDurations = report.negativeDurations;
    ListingOutput out{file};
    WriteReport(out, report, period, form);
    return FinishListing(out, error);
}

}  // namespace pbxhost
