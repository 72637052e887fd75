// Load and unload of the shared module: only linked into libpbxdrv.so, so
// that tests linking the driver's static library load it explicitly.
#include "core/module_state.h"

#if defined(_WIN32)
#  include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) return pbxdrv::CreateModuleState() == 0 ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH) pbxdrv::DestroyModuleState();
    return TRUE;
}
#else
namespace {

__attribute__((constructor)) void LoadModule() { pbxdrv::CreateModuleState(); }
__attribute__((destructor)) void UnloadModule() { pbxdrv::DestroyModuleState(); }

}  // namespace
#endif
