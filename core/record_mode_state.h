// What one record-mode run works on: the line it builds and interprets, and
// the module-wide objects it shares with every other run of the loaded
// module. The run creates it and hands it to the line assembler, the framed
// byte source and the interpreter, so each one's signature shows what it
// reads and changes.
#pragma once

#include "common/date_time.h"
#include "core/module_state.h"
#include "core/record_line.h"
#include "platform/byte_queue.h"

#include <string>

namespace pbxdrv {

struct RecordModeState {
    RecordLine line;                           // owned by the run
    pbxrt::ByteQueue& frameFifo;               // the module's: rest of the last accepted frame
    const InternalLineList& internalLineList;  // the module's: filled by the run before its loop
    TraceFileState& traceFile;                 // the module's: how the last write to a trace file ended
    std::string tracePath;                     // owned by the run: where the trace file's path is built,
                                               // keeping its capacity from line to line
    ClockReading clock;                        // owned by the run: the last reading of the clock
};

}  // namespace pbxdrv
