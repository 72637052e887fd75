// The module's one entry point: picks the mode and, in record mode, runs
// the loop that reads and interprets call record lines.
#include "driver/run.h"

#include "command/job_loop.h"
#include "common/messages.h"
#include "core/host_calls.h"
#include "core/module_state.h"
#include "core/record_mode_state.h"
#include "intake/record_line_assembler.h"
#include "platform/host_string.h"
#include "records/call_record_interpreter.h"
#include "records/internal_line_list.h"

#include <string>

namespace pbxdrv {
namespace {

int RunRecordMode(const DriverContext& context) {
    ModuleState& module = Module();
    // A fresh list each run, so a changed setting takes effect fully.
    module.internalLineList.clear();
    std::string display = SplitInternalLines(pbxrt::HostStringText(context.InternalLines), module.internalLineList);
    std::string message = messages::kInternalLinesSet.c_str();
    message += display;
    LogNow(context, message.c_str());

    RecordModeState state{{}, module.frameFifo, module.internalLineList, module.traceFile, {}, {}};
    pbxrt::ByteQueueClear(&state.frameFifo);

    while (CallIsStopRequested(context) == 0) {
        RecordLineResult result = ReadRecordLine(context, state);
        if (result == RecordLineResult::Full)
            ParseCallRecord(context, state);
        else if (result == RecordLineResult::LinkAborted)
            break;
    }
    return 0;
}

int RunSafely(DriverContext* context) {
    if (!context || !IsModuleLoaded()) return 0;
    if (ReadSetting(context->CommandMode) != 0) return RunCommandMode(*context);
    return RunRecordMode(*context);
}

}  // namespace

int RunSelectedMode(DriverContext* context) {
    // Nothing may unwind into the host; the only thing that can throw here
    // is memory running out while building a list or a message.
    try {
        return RunSafely(context);
    } catch (...) {
        return 0;
    }
}

}  // namespace pbxdrv

extern "C" __attribute__((visibility("default"))) int Run(DriverContext* context) {
    return pbxdrv::RunSelectedMode(context);
}
