// pbxhost's answers to the runtime's questions (the seam of platform/pbxrt.h).
// Installing a seam replaces the whole table, so each part of pbxhost sets
// its own member here and the table is installed again with the others
// kept: the stoppable sleep (stop_signal) lasts the whole program, the
// executable's path (trace_directory) only while record mode runs.
#pragma once

#include <cstddef>

namespace pbxhost {

// The driver's pauses; null gives them back to the system.
void SetRuntimeSleep(void (*sleep)(void* user, int milliseconds));
// The program's path as the driver learns it (as pbxrt::CopyExecutablePath
// answers), answered with `user`; null gives it back to the system.
void SetRuntimeExecutablePath(int (*executablePath)(void* user, char* buffer, size_t capacity, size_t* length),
                              void* user);

}  // namespace pbxhost
