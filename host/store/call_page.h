// What the web console asks of the store beyond the command line's
// listings: a page of calls in a chosen order that starts at a call's key
// (never at an OFFSET, so a deep page costs what the first one does), a
// cost range, the newest jobs a page at a time, one job, and the counts
// its metrics show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/store/calls.h"
#include "host/store/jobs.h"

namespace pbxhost {

// The order of a page of calls; every order ends with the call's id, so
// that it is total and a call's place in it is its key.
enum class CallOrder {
    Start,     // start, id
    Duration,  // duration_s, id
    Cost,      // the cost in millionths of the currency (unpriced below every price), id
    Calling,   // calling, start, id
    Called,    // called, id
};

struct CallQuery {
    CallFilter filter;
    // Priced at least or at most this many millionths of the currency
    // (kMaxDecimals); unpriced calls lie outside any cost range.
    std::optional<int64_t> minCostMicros;
    std::optional<int64_t> maxCostMicros;
    CallOrder order = CallOrder::Start;
    bool descending = true;
    // The page starts after the call `afterId` in the order, or ends before
    // the call `beforeId` (the page before it); 0 for neither. A key that
    // names no call gives an empty page.
    int64_t afterId = 0;
    int64_t beforeId = 0;
    // The most calls handed out; 0: every call the query lets through.
    int64_t limit = 0;
};

// A page of calls, in the order asked for, and whether more calls lie
// past its end in the direction it was read (after it, or before it for a
// page read with beforeId).
struct CallPage {
    std::vector<CallRow> calls;
    bool more = false;
};

// How many calls the store holds of each exchange, and how many jobs of
// each exchange, state and outcome (the outcome empty while not finished).
struct StoreCounts {
    struct ExchangeCalls {
        std::string exchange;
        int64_t calls = 0;
    };
    struct JobGroup {
        std::string exchange;
        std::string state;
        std::string outcome;
        int64_t jobs = 0;
    };
    std::vector<ExchangeCalls> calls;
    std::vector<JobGroup> jobs;
};

}  // namespace pbxhost
