#include "host/cli/tables.h"

#include <algorithm>

#include "host/settings/settings.h"
#include "host/store/calls.h"
#include "host/store/jobs.h"
#include "host/store/report.h"
#include "host/text/message_text.h"

namespace pbxhost {

namespace {

std::string Pad(const std::string& text, size_t width, bool right) {
    const size_t shown = DisplayWidth(text);
    const std::string fill(width > shown ? width - shown : 0, ' ');
    return right ? fill + text : text + fill;
}

const char* JobKind(const std::string& command) {
    if (command == kAllowCommand) return "allow";
    if (command == kBarCommand) return "bar";
    return "?";
}

}  // namespace

void PrintTable(const TextTable& table, std::FILE* out) {
    std::vector<size_t> widths;
    for (const std::string& header : table.headers) {
        widths.push_back(DisplayWidth(header));
    }
    for (const auto& row : table.rows) {
        for (size_t column = 0; column < row.size() && column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], DisplayWidth(row[column]));
        }
    }
    auto printRow = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t column = 0; column < widths.size(); ++column) {
            const bool right = column < table.rightAligned.size() && table.rightAligned[column];
            const bool last = column + 1 == widths.size();
            const std::string cell = column < cells.size() ? cells[column] : "";
            line += last && !right ? cell : Pad(cell, widths[column], right);
            if (!last) {
                line += "  ";
            }
        }
        std::fprintf(out, "%s\n", line.c_str());
    };
    printRow(table.headers);
    std::string rule;
    for (size_t column = 0; column < widths.size(); ++column) {
        rule += std::string(widths[column], '-') + (column + 1 < widths.size() ? "  " : "");
    }
    std::fprintf(out, "%s\n", rule.c_str());
    for (const auto& row : table.rows) {
        printRow(row);
    }
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char character : text) {
        quoted += character;
        if (character == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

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

bool PrintCalls(Store& store, bool csv, std::FILE* out, std::string& error) {
    std::vector<CallRow> calls;
    if (!ListCalls(store, calls, error)) {
        return false;
    }
    if (csv) {
        std::fprintf(out, "id,start,duration_s,calling,called,pulses,received_at\n");
        for (const CallRow& call : calls) {
            std::fprintf(out, "%lld,%s,%lld,%s,%s,%lld,%s\n", static_cast<long long>(call.id),
                         CsvField(call.start).c_str(), static_cast<long long>(call.durationS),
                         CsvField(call.calling).c_str(), CsvField(call.called).c_str(),
                         static_cast<long long>(call.pulses), CsvField(call.receivedAt).c_str());
        }
        return true;
    }
    TextTable table{{"id", "start", "duration", "calling", "called", "pulses", "received"},
                    {true, false, true, false, false, true, false},
                    {}};
    for (const CallRow& call : calls) {
        table.rows.push_back({std::to_string(call.id), call.start, DurationText(call.durationS), call.calling,
                              call.called, std::to_string(call.pulses), call.receivedAt});
    }
    PrintTable(table, out);
    std::fprintf(out, "%zu call%s\n", calls.size(), calls.size() == 1 ? "" : "s");
    return true;
}

bool PrintJobs(Store& store, std::FILE* out, std::string& error) {
    std::vector<JobRow> jobs;
    if (!ListJobs(store, jobs, error)) {
        return false;
    }
    TextTable table{{"id", "job", "directory", "category", "state", "attempts", "result", "updated", "last message"},
                    {true, false, false, false, false, true, false, false, false},
                    {}};
    for (const JobRow& job : jobs) {
        table.rows.push_back({std::to_string(job.id), std::string(JobKind(job.command)) + " (" + job.command + ")",
                              job.directory, job.category, job.state, std::to_string(job.attempts), job.result,
                              job.updatedAt, job.lastMessage});
    }
    PrintTable(table, out);
    std::fprintf(out, "%zu job%s\n", jobs.size(), jobs.size() == 1 ? "" : "s");
    return true;
}

bool PrintReport(Store& store, bool perDay, std::FILE* out, std::string& error) {
    std::vector<ReportRow> rows;
    if (!BuildReport(store, perDay, rows, error)) {
        return false;
    }
    TextTable table;
    if (perDay) {
        table.headers = {"day", "calling", "calls", "duration", "pulses"};
        table.rightAligned = {false, false, true, true, true};
    } else {
        table.headers = {"calling", "calls", "duration", "pulses"};
        table.rightAligned = {false, true, true, true};
    }
    int64_t calls = 0;
    int64_t seconds = 0;
    int64_t pulses = 0;
    for (const ReportRow& row : rows) {
        std::vector<std::string> cells = {row.calling, std::to_string(row.calls), DurationText(row.durationS),
                                          std::to_string(row.pulses)};
        if (perDay) {
            cells.insert(cells.begin(), row.day);
        }
        table.rows.push_back(cells);
        calls += row.calls;
        seconds += row.durationS;
        pulses += row.pulses;
    }
    std::vector<std::string> total = {"total", std::to_string(calls), DurationText(seconds), std::to_string(pulses)};
    if (perDay) {
        total.insert(total.begin(), "");
    }
    table.rows.push_back(total);
    PrintTable(table, out);
    return true;
}

}  // namespace pbxhost
