// Whatever arrives on the link in record mode, plain or framed.
#include "core/module_state.h"
#include "driver/run.h"
#include "fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool loaded = pbxdrv::CreateModuleState() == 0;
    if (!loaded || size == 0) return 0;
    pbxfuzz::FuzzHost host;
    pbxfuzz::PrepareFuzzHost(host, data + 1, size - 1);
    host.context.FramedInput = data[0] & 1;
    pbxdrv::RunSelectedMode(&host.context);
    pbxfuzz::ReleaseFuzzHost(host);
    return 0;
}
