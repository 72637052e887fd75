// The stored calls summed per calling number, or per day and calling number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

struct ReportRow {
    std::string day; // empty unless the report is per day
    std::string calling;
    int64_t calls = 0;
    int64_t durationS = 0;
    int64_t pulses = 0;
};

// One row per calling number (per day and calling number with `perDay`),
// in their order, appended to `rows`. False with a message.
bool BuildReport(Store& store, bool perDay, std::vector<ReportRow>& rows, std::string& error);

}  // namespace pbxhost
