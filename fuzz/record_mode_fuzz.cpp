// Whatever arrives on the link in record mode, plain or framed. The loop
// is the record-mode run's own, taken apart so that the record line can be
// checked between its steps: its last four bytes stay zero whatever the
// exchange sends, and the texts of every call record lie within their
// columns of it (fuzz_host.cpp checks those as they are handed over).
//
// Input: byte 0 bit 0 FramedInput; then the stream ReadByte gives, in
// which FE FE is a time-out and FD FD another link error; the end of the
// stream is an abort.
#include "core/host_calls.h"
#include "core/module_state.h"
#include "core/record_mode_state.h"
#include "fuzz/fuzz_host.h"
#include "intake/record_line_assembler.h"
#include "platform/host_string.h"
#include "records/call_record_interpreter.h"
#include "records/internal_line_list.h"

namespace {

void CheckLineEnd(const pbxdrv::RecordLine& line) {
    for (size_t index = pbxdrv::kRecordLineCapacity; index < pbxdrv::kRecordLineSize; ++index)
        if (line[index] != 0) pbxfuzz::Finding("the last four bytes of the record line are not zero");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool loaded = pbxdrv::CreateModuleState() == 0;
    if (!loaded || size == 0) return 0;
    pbxfuzz::FuzzHost host;
    pbxfuzz::PrepareFuzzHost(host, data + 1, size - 1);
    const DriverContext& context = host.context;
    host.context.FramedInput = data[0] & 1;

    pbxdrv::ModuleState& module = pbxdrv::Module();
    module.internalLineList.clear();
    pbxdrv::SplitInternalLines(pbxrt::HostStringText(context.InternalLines), module.internalLineList);
    pbxdrv::RecordModeState state{{}, module.frameFifo, module.internalLineList, module.traceFile, {}, {}};
    pbxrt::ByteQueueClear(&state.frameFifo);
    host.line = state.line.data();

    while (pbxdrv::CallIsStopRequested(context) == 0) {
        pbxdrv::RecordLineResult result = pbxdrv::ReadRecordLine(context, state);
        CheckLineEnd(state.line);
        if (result == pbxdrv::RecordLineResult::Full) {
            pbxdrv::ParseCallRecord(context, state);
            CheckLineEnd(state.line);
        } else if (result == pbxdrv::RecordLineResult::LinkAborted) {
            break;
        }
    }
    pbxfuzz::ReleaseFuzzHost(host);
    return 0;
}
