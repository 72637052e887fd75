// The objects that live from module load to module unload and are shared
// by every Run of the loaded module.
#pragma once

#include "platform/byte_queue.h"

#include <string>
#include <vector>

namespace pbxdrv {

// Internal (tie) trunk numbers, as texts.
using InternalLineList = std::vector<std::string>;

// What the trace file's writer keeps between lines: the file whose last
// line a failed write cut short, so that the next line to that file starts
// on a line of its own. Empty while every file ends with a whole line.
struct TraceFileState {
    std::string fileEndingMidLine;
};

struct ModuleState {
    bool loaded;
    InternalLineList internalLineList;
    pbxrt::ByteQueue frameFifo;  // rest of the last accepted frame
    TraceFileState traceFile;
};

// The objects of the loaded module.
ModuleState& Module();
bool IsModuleLoaded();

// Creates the module-wide objects and registers with the runtime; 0 on
// success. On failure nothing stays created and Run does nothing.
int CreateModuleState();
// Withdraws the registration and destroys the objects.
void DestroyModuleState();

// The name under which the module registers with the runtime.
inline constexpr const char* kRegisteredModuleName = "pbxdrv";

}  // namespace pbxdrv
