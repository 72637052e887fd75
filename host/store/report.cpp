#include "host/store/report.h"

#include <algorithm>
#include <set>

#include "host/billing/money.h"
#include "host/store/statement.h"

namespace pbxhost {

namespace {

// One row of the query: a period and calling number, and the calls of one
// currency and number of decimals among them (or the unpriced ones).
struct PricedPart {
    ReportRow row;
    int decimals = 0;
    std::string currency;
};

PricedPart ReadPart(const Statement& select) {
    PricedPart part;
    part.row.period = select.text(0);
    part.row.calling = select.text(1);
    part.row.calls = select.integer(2);
    part.row.durationS = select.integer(3);
    part.row.pulses = select.integer(4);
    part.row.unpriced = select.integer(5);
    if (!select.isNull(6)) {
        part.row.cost = select.integer(6);
        part.decimals = static_cast<int>(select.integer(7));
        part.currency = select.text(8);
    }
    return part;
}

const char* PeriodSql(ReportPeriod period) {
    switch (period) {
    case ReportPeriod::Day:
        return "substr(start, 1, 10)";
    case ReportPeriod::Month:
        return "substr(start, 1, 7)";
    case ReportPeriod::None:
        break;
    }
    return "''";
}

bool AddCost(std::optional<int64_t>& sum, int64_t cost) {
    int64_t total = 0;
    if (!AddAmounts(sum.value_or(0), cost, total)) {
        return false;
    }
    sum = total;
    return true;
}

// Merges the parts of each period and calling number into one row, every
// cost counted in the largest number of decimals among them.
bool MergeParts(const std::vector<PricedPart>& parts, Report& report, std::string& error) {
    std::set<std::string> currencies;
    for (const PricedPart& part : parts) {
        if (part.row.cost) {
            currencies.insert(part.currency);
            report.decimals = std::max(report.decimals, part.decimals);
        }
    }
    if (currencies.size() > 1) {
        std::string names;
        for (const std::string& currency : currencies) {
            names += (names.empty() ? "" : ", ") + currency;
        }
        error = "the calls chosen are priced in more than one currency (" + names +
                "), which cannot be summed; choose a period priced in one with --from and --to";
        return false;
    }
    report.currency = currencies.empty() ? "" : *currencies.begin();
    for (const PricedPart& part : parts) {
        const bool samePlace = !report.rows.empty() && report.rows.back().period == part.row.period &&
                               report.rows.back().calling == part.row.calling;
        if (!samePlace) {
            ReportRow row = part.row;
            row.cost.reset();
            report.rows.push_back(row);
        } else {
            ReportRow& row = report.rows.back();
            row.calls += part.row.calls;
            row.durationS += part.row.durationS;
            row.pulses += part.row.pulses;
            row.unpriced += part.row.unpriced;
        }
        int64_t cost = 0;
        if (part.row.cost && (!RescaleAmount(*part.row.cost, part.decimals, report.decimals, cost) ||
                              !AddCost(report.rows.back().cost, cost) || !AddCost(report.total.cost, cost))) {
            error = "a cost sum of calling number " + part.row.calling + " is too large to be kept exactly";
            return false;
        }
        report.total.calls += part.row.calls;
        report.total.durationS += part.row.durationS;
        report.total.pulses += part.row.pulses;
        report.total.unpriced += part.row.unpriced;
    }
    return true;
}

}  // namespace

bool BuildReport(Store& store, ReportPeriod period, const CallFilter& filter, Report& report, std::string& error) {
    report = Report{};
    report.total.calling = "total";
    const bool priced = HasAddedColumn(store, "calls.cost");
    const std::string where = CallFilterSql(filter);
    const std::string sql =
        std::string("SELECT ") + PeriodSql(period) + ", calling, COUNT(*), SUM(duration_s), SUM(pulses), " +
        (priced ? "COUNT(*) - COUNT(cost), SUM(cost), cost_decimals, currency" : "COUNT(*), NULL, NULL, NULL") +
        " FROM calls " + where + " AND duration_s >= 0 GROUP BY 1, 2" + (priced ? ", currency, cost_decimals" : "") +
        " ORDER BY 1, 2";
    Statement select(store, sql);
    BindCallFilter(select, filter);
    std::vector<PricedPart> parts;
    if (!ReadRows(store, select, ReadPart, parts, "cannot build the report", error)) {
        return false;
    }
    Statement negative(store, "SELECT COUNT(*) FROM calls " + where + " AND duration_s < 0");
    BindCallFilter(negative, filter);
    if (negative.step() != SQLITE_ROW) {
        return Fail(store, "cannot build the report", error);
    }
    report.negativeDurations = negative.integer(0);
    return MergeParts(parts, report, error);
}

}  // namespace pbxhost
