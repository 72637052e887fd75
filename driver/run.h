#pragma once

#include <pbxdrv/driver.h>

namespace pbxdrv {

// Run's body: command mode when CommandMode is set, record mode otherwise,
// then 0. A null context, or a module that is not loaded: 0 at once.
int RunSelectedMode(DriverContext* context);

}  // namespace pbxdrv

extern "C" int Run(DriverContext* context);
