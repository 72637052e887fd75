#include "driver/module_state.h"

#include "platform/module_registry.h"

namespace pbxdrv {

ModuleState& Module() {
    // Never destroyed by the C++ runtime: unload runs from the module's
    // destructor, whose order against static destructors is not fixed.
    static ModuleState* state = new ModuleState{false, {}, {nullptr, 0, 0, 0}};
    return *state;
}

int LoadDriverModule() {
    ModuleState& state = Module();
    if (state.loaded) return 0;
    state.internalLineList.clear();
    pbxrt::ByteQueueInit(&state.frameFifo);
    if (pbxrt::RegisterModule(kModuleName) != 0) {
        state.internalLineList = {};
        pbxrt::ByteQueueClear(&state.frameFifo);
        return 1;
    }
    state.loaded = true;
    return 0;
}

void UnloadDriverModule() {
    ModuleState& state = Module();
    if (!state.loaded) return;
    pbxrt::WithdrawModule(kModuleName);
    std::vector<std::string>().swap(state.internalLineList);
    pbxrt::ByteQueueClear(&state.frameFifo);
    state.loaded = false;
}

}  // namespace pbxdrv
