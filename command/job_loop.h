// Command mode's main loop: jobs fetched from the host, sent, timed out,
// retried or given up.
#pragma once

#include <pbxdrv/driver.h>

namespace pbxdrv {

// Runs command mode until a stop, a failing FetchJob or READ_ABORT; 0.
int RunCommandMode(const DriverContext& context);

}  // namespace pbxdrv
