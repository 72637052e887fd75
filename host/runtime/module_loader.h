// Loading the driver module as any host would: dlopen, then dlsym "Run".
#pragma once

#include <pbxdrv/driver.h>

#include <string>
#include <vector>

namespace pbxhost {

struct DriverModule {
    void* handle = nullptr;
    RunFunction run = nullptr;
    std::string path;
};

// Where the module is looked for when no path is given: beside the program,
// then in ../lib (the build's layout: bin/pbxhost, lib/libpbxdrv.so), then
// where `cmake --install` puts it (bin/pbxhost, lib/pbxdrv/libpbxdrv.so, or
// with the library directory Debian's /usr has).
std::vector<std::string> ModuleCandidates(const std::string& programDirectory);
// The directory of the running program, without a trailing '/'.
std::string ProgramDirectory();

// Opens the module at `path` (empty: the first candidate that exists) and
// finds its Run. False with a message, `module` left alone.
bool OpenDriverModule(const std::string& path, DriverModule& module, std::string& error);
// Closes an open module; `module` is empty afterwards.
void CloseDriverModule(DriverModule& module);

}  // namespace pbxhost
