#include "core/module_state.h"

#include "platform/module_registry.h"

#include <new>

namespace pbxdrv {
namespace {

// Made at load and deleted at unload, never by the C++ runtime: unload runs
// from the module's destructor, whose order against static destructors is
// not fixed; and a host that loads and unloads the module again and again
// gets the memory back each time.
ModuleState* g_state = nullptr;

ModuleState* NewState() { return new (std::nothrow) ModuleState{false, {}, {nullptr, 0, 0, 0}, {}}; }

}  // namespace

ModuleState& Module() {
    // Reached through a loaded module only; should a caller come before the
    // load, it gets an unloaded state rather than a null one.
    if (!g_state) g_state = NewState();
    if (!g_state) throw std::bad_alloc();
    return *g_state;
}

bool IsModuleLoaded() { return g_state != nullptr && g_state->loaded; }

int CreateModuleState() {
    if (IsModuleLoaded()) return 0;
    if (!g_state) g_state = NewState();
    if (!g_state) return 1;
    g_state->internalLineList.clear();
    pbxrt::ByteQueueInit(&g_state->frameFifo);
    g_state->traceFile = TraceFileState{};
    if (pbxrt::RegisterModule(kRegisteredModuleName) != 0) {
        delete g_state;
        g_state = nullptr;
        return 1;
    }
    g_state->loaded = true;
    return 0;
}

void DestroyModuleState() {
    if (!IsModuleLoaded()) return;
    pbxrt::WithdrawModule(kRegisteredModuleName);
    pbxrt::ByteQueueClear(&g_state->frameFifo);
    delete g_state;
    g_state = nullptr;
}

}  // namespace pbxdrv
