// The runtime keeps a list of the driver modules loaded into the process,
// as a shared class library keeps its extension modules.
#pragma once

#include <pbxdrv/driver.h>

namespace pbxrt {

// Registers a module by name; 0 on success.
PBXRT_API int RegisterModule(const char* name);
// Withdraws a registration made by RegisterModule.
PBXRT_API void WithdrawModule(const char* name);
// Whether a module of that name is registered now.
PBXRT_API bool IsModuleRegistered(const char* name);

}  // namespace pbxrt
