#include "intake/record_line_assembler.h"

#include "common/date_time.h"
#include "common/messages.h"
#include "core/host_calls.h"
#include "intake/framed_byte_source.h"
#include "intake/trace_file.h"

#include <cstdint>

namespace pbxdrv {
namespace {

constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kSpace = 0x20;

int ReadNextByte(const DriverContext& context, RecordModeState& state, bool framed, uint8_t* byte) {
    return framed ? ReadFramedByte(context, state, byte) : CallReadByte(context, byte);
}

// A line ended by CR or LF: full or too short, reported and traced either way.
RecordLineResult ReportEndedLine(const DriverContext& context, const DateTime& stamp, RecordModeState& state,
                                 int length) {
    RecordLine& line = state.line;
    if (length < kRecordLineCapacity) line[length++] = ' ';
    line[length] = 0;
    RecordLineResult result;
    if (IsFullRecordLine(length)) {
        Log(context, stamp, messages::kPacketReceived.c_str());
        Log(context, stamp, line.data());
        result = RecordLineResult::Full;
    } else {
        Log(context, stamp, line.data());
        Log(context, stamp, messages::kPacketTooShort.c_str());
        result = RecordLineResult::NotFull;
    }
    WriteTrace(context, state.traceFile, state.tracePath, line, length);
    return result;
}

// A read failed: what had arrived of the line, if anything, is reported and
// traced as a partial line.
RecordLineResult ReportPartialLine(const DriverContext& context, const DateTime& stamp, RecordModeState& state,
                                   int length, int code) {
    RecordLine& line = state.line;
    if (length > 0) {
        line[length] = 0;
        Log(context, stamp, messages::kPartialPacket.c_str());
        Log(context, stamp, line.data());
        WriteTrace(context, state.traceFile, state.tracePath, line, length);
    }
    return code == READ_ABORT ? RecordLineResult::LinkAborted : RecordLineResult::NotFull;
}

}  // namespace

RecordLineResult ReadRecordLine(const DriverContext& context, RecordModeState& state) {
    // The stamp tells when waiting for the line began, for every message of it.
    DateTime stamp = CurrentDateTime();
    // The source is chosen per line: a host that switches FramedInput while a
    // line is arriving gets the new way from the next line on, never half a
    // line read one way and the rest the other.
    const bool framed = ReadSetting(context.FramedInput) != 0;
    RecordLine& line = state.line;
    line.fill(0);
    int length = 0;
    for (;;) {
        uint8_t byte = 0;
        int code = ReadNextByte(context, state, framed, &byte);
        if (code != READ_OK) return ReportPartialLine(context, stamp, state, length, code);
        if (byte == kCarriageReturn || byte == kLineFeed) {
            if (length > 0) return ReportEndedLine(context, stamp, state, length);
            continue;
        }
        if (byte < kSpace) continue;
        // Leading blanks are skipped, and a lone character before a blank is
        // noise that goes with it.
        if (byte == kSpace && length <= 1) {
            length = 0;
            line[0] = 0;
            continue;
        }
        if (length < kRecordLineCapacity) line[length++] = static_cast<char>(byte);
    }
}

}  // namespace pbxdrv
