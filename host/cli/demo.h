// pbxhost demo: the whole program against the built-in simulated exchange,
// in a fresh database in the current directory.
#pragma once

#include <string>

#include "host/cli/command_line.h"
#include "host/runtime/module_loader.h"
#include "host/settings/settings.h"

namespace pbxhost {

inline constexpr const char* kDemoDatabase = "pbxhost-demo.db";

// Record mode over a short run of generated calls, then allow and bar jobs
// (one refused by the exchange, one refused by the driver as unsafe), then
// the stored calls, the jobs and the report. Returns the exit code.
ExitCode RunDemo(const Settings& settings, const DriverModule& module);

}  // namespace pbxhost
