// The alerts the hosts have said, one row each, so that listings (and a
// console) show them: pbxhost alerts. Written by the alert dispatcher's own
// connection, a group of them in one transaction.
#pragma once

#include <cstdint>
#include <string>

namespace pbxhost {

struct AlertRow {
    int64_t id = 0;
    std::string exchange;  // the exchange of the host that said it
    std::string alertId;   // the alert's own id, as every destination got it
    std::string at;        // YYYY-MM-DD HH:MM:SS, local time, when it was said
    std::string rule;
    std::string kind;
    std::string severity;
    std::string state;  // fired, still, cleared
    std::string subject;
    std::string text;
    std::string body;  // the JSON the webhooks and commands got
};

// Which alerts a listing shows. Empty members do not filter.
struct AlertFilter {
    std::string fromDate;  // YYYY-MM-DD: said on that day or later
    std::string toDate;    // YYYY-MM-DD: said on that day or earlier
    std::string rule;      // exactly
};

}  // namespace pbxhost
