// What the host sees of one call record: a message for every record, and
// the call record itself for every outgoing external call.
#pragma once

#include <pbxdrv/driver.h>

namespace pbxdrv {

// Interprets a full line (at least 65 characters, in a 116-byte buffer whose
// last four bytes are zero). Cuts the line in place.
void ParseCallRecord(const DriverContext& context, char* recordLine);

}  // namespace pbxdrv
