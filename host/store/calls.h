// The calls the driver handed over, one row each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

// A field added here goes into the spool's record too (spool_file.cpp).
struct CallRow {
    int64_t id = 0;
    std::string start;      // YYYY-MM-DD HH:MM:SS
    int64_t durationS = 0;
    std::string calling;
    std::string called;
    int64_t pulses = 0;
    std::string receivedAt; // YYYY-MM-DD HH:MM:SS, when the host stored it
};

// Stores one call (its id is given by the database). False with a message.
bool InsertCall(Store& store, const CallRow& call, std::string& error);
// Every stored call, oldest first, appended to `calls`. False with a message.
bool ListCalls(Store& store, std::vector<CallRow>& calls, std::string& error);

}  // namespace pbxhost
