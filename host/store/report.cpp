/*
 * Sums the priced and unpriced call parts a store's backend delivers into report rows and one
 * grand total. BuildReport collects the parts first and MergeParts folds them only after the read
 * has ended, since the single currency and the common number of decimals are known only once each
 * part has been looked at. Folding compares a part with the last row alone, so the parts of one
 * row have to arrive next to each other.
 */
#include "host/store/report.h"

#include <algorithm>
#include <set>

#include "host/billing/money.h"
#include "host/store/store_backend.h"

namespace pbxhost {

namespace {

// An unset sum counts as 0 and becomes set with the first cost, so a row without priced calls
// keeps no cost instead of showing 0. On failure the sum stays as it was.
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
bool MergeParts(const std::vector<ReportPart>& parts, Report& report, std::string& error) {
    std::set<std::string> currencies;
    for (const ReportPart& part : parts) {
        if (part.row.cost) {
            currencies.insert(part.currency);
            // Only priced parts count here: with costs in 2 and in 4 decimals the report uses 4,
            // whatever an unpriced part carries.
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
    for (const ReportPart& part : parts) {
        const bool samePlace = !report.rows.empty() && report.rows.back().exchange == part.row.exchange &&
                               report.rows.back().period == part.row.period &&
                               report.rows.back().calling == part.row.calling;
        if (!samePlace) {
            ReportRow row = part.row;
            // The copied cost is still in the part's own decimals. It is dropped here and added
            // below after rescaling; keeping it would count the first part twice.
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
            // The rows and totals summed up to this part stay in the report, so its contents are
            // usable only when true is returned.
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
    if (!StoreIsOpen(store)) {
        error = "the store is not open";
        return false;
    }
    std::vector<ReportPart> parts;
    const bool read = store.backend->forEachReportPart(
        store, period, filter,
        [&parts](const ReportPart& part) {
            parts.push_back(part);
            return true;
        },
        report.negativeDurations, error);
    return read && MergeParts(parts, report, error);
}

}  // namespace pbxhost
