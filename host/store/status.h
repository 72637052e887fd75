// What each recording or command host last said of its link, kept in the
// store so that the web console shows it without talking to the hosts: one
// row per exchange, mode and link, written every few seconds and at every
// change. A host that stopped writing it is shown as silent since updatedAt.
#pragma once

#include <cstdint>
#include <string>

namespace pbxhost {

struct LinkStatusRow {
    std::string exchange;
    std::string mode;  // "record" or "command"
    std::string link;  // the link's text, as in the settings
    std::string host;  // the machine's name
    int64_t process = 0;
    std::string startedAt;  // YYYY-MM-DD HH:MM:SS, local time
    std::string updatedAt;
    bool linkUp = false;
    std::string lastRecordAt;  // record mode: when the last record line came; empty: none yet
    int64_t callsToday = 0;    // record mode: calls handed over since local midnight
    int64_t queueDepth = 0;    // writes waiting in memory for the store
    int64_t spoolDepth = 0;    // writes waiting in the spool
    std::string lastError;     // the last fault of the link or the store; empty: none
};

}  // namespace pbxhost
