// The two objects that live from module load to module unload and are
// shared by every Run of the loaded module.
#pragma once

#include "platform/byte_queue.h"

#include <string>
#include <vector>

namespace pbxdrv {

// Internal (tie) trunk numbers, as texts.
using InternalLineList = std::vector<std::string>;

struct ModuleState {
    bool loaded;
    InternalLineList internalLineList;
    pbxrt::ByteQueue frameFifo;  // rest of the last accepted frame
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
