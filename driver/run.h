#pragma once

#include <pbxdrv/driver.h>

namespace pbxdrv {

// Run's body: the mode's work, then 0. Null context: 0 at once.
int RunDriver(DriverContext* context);

}  // namespace pbxdrv

extern "C" int Run(DriverContext* context);
