// The priority of a line pbxhost prints: syslog's levels, which the journal
// reads from a line's "<N>" prefix.
#pragma once

#include <cstdint>

namespace pbxhost {

enum class LogPriority : uint8_t {
    Error = 3,    // something failed: a write lost, a session that cannot go on
    Warning = 4,  // something fails and pbxhost copes: a store outage, a lost link
    Notice = 5,   // worth knowing: the store or the link working again, a job not done
    Info = 6,     // ordinary work: the driver's messages
    Debug = 7,
};

}  // namespace pbxhost
