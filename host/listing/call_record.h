// A stored call as a record of the CSV and JSON listings: the names of its
// fields and a call's cells, the same for `pbxhost calls` and the web
// console's downloads.
#pragma once

#include <string>
#include <vector>

#include "host/listing/listing_output.h"
#include "host/store/calls.h"

namespace pbxhost {

const std::vector<std::string>& CallRecordNames();
std::vector<Cell> CallRecordCells(const CallRow& call);

}  // namespace pbxhost
