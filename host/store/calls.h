// The calls the driver handed over, one row each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pbxhost {

// A field added here goes into the spool's record too (spool_record.cpp).
struct CallRow {
    int64_t id = 0;
    std::string exchange;   // read back from the store; a host stores its calls under its own exchange
    std::string start;      // YYYY-MM-DD HH:MM:SS, local time
    int64_t durationS = 0;  // as the exchange printed it, negative too
    std::string calling;
    std::string called;
    int64_t pulses = 0;
    std::string receivedAt;  // YYYY-MM-DD HH:MM:SS, when the host received it
    // The cost in minor units of `currency`, counted in `costDecimals`
    // decimals; none when no tariff entry priced the call.
    std::optional<int64_t> cost;
    int costDecimals = 0;
    std::string currency;
    // Where the call's record line is in the trace files, its identity
    // (call_identity.h): the day of the file (YYYY-MM-DD), the line as
    // traced, and the how-manieth line of that text in that file it is. A
    // call with an occurrence is stored at most once; one without (0) gets
    // the next occurrence of its line when it is stored. An empty line:
    // unknown, and no identity.
    std::string traceDate;
    std::string traceLine;
    int64_t traceOccurrence = 0;
};

// Which calls a listing shows. Empty members do not filter.
struct CallFilter {
    std::string fromDate;      // YYYY-MM-DD: calls that started on that day or later
    std::string toDate;        // YYYY-MM-DD: calls that started on that day or earlier
    std::string extension;     // the calling extension, exactly
    std::string numberPrefix;  // what the dialled number starts with
    std::string exchange;      // the exchange, exactly
};

}  // namespace pbxhost
