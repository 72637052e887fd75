// The stored calls summed per calling number, per day and calling number,
// or per month and calling number, with their cost. Calls whose duration
// the exchange printed negative stay out of every sum and are counted apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/store/calls.h"
#include "host/store/store.h"

namespace pbxhost {

enum class ReportPeriod { None, Day, Month };

struct ReportRow {
    std::string exchange;  // the calls' exchange: a calling number is an extension of one exchange
    std::string period;    // YYYY-MM-DD or YYYY-MM; empty without a period
    std::string calling;
    int64_t calls = 0;
    int64_t durationS = 0;
    int64_t pulses = 0;
    int64_t unpriced = 0;         // calls no tariff entry priced
    std::optional<int64_t> cost;  // of the priced calls, in the report's decimals; none when none was priced
};

struct Report {
    std::vector<ReportRow> rows;    // in the order of exchange, period and calling number
    ReportRow total;                // every row summed; its calling number "total"
    std::string currency;           // of every priced call; empty when none was priced
    int decimals = 0;               // the costs' decimals
    int64_t negativeDurations = 0;  // calls left out: the exchange printed a negative duration
};

// The report over the calls `filter` lets through. False with a message
// when the database cannot be read, a sum would not fit in 64 bits, or the
// calls are priced in more than one currency (which cannot be summed).
bool BuildReport(Store& store, ReportPeriod period, const CallFilter& filter, Report& report, std::string& error);

}  // namespace pbxhost
