// The priority of each of the driver's messages when pbxhost prints it.
#pragma once

#include "host/log/log_priority.h"

namespace pbxhost {

// For `text` as the driver hands it over (Windows-1250):
// - warning: the exchange, the link or the trace file failing - the line
//   to the exchange not active, the exchange accepting no commands or not
//   answering, a job given up after its attempts, a line not traced;
// - notice: a job or a line not taken as it was meant - a change the
//   exchange did not make or refused, a job not sent (unknown command,
//   unsafe fields), a job to be sent again, a short or partial packet, a
//   call with a wrong date;
// - info: every other message (lines received, calls, jobs sent and done).
LogPriority DriverMessagePriority(const char* text);

}  // namespace pbxhost
