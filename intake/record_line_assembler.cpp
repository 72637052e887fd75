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

// Adds one byte to the line of `length` characters; true when the byte ends
// a line that holds something. Text and blanks come first: they are nearly
// every byte of a line, about half of them blanks.
inline bool AddByte(RecordLine& line, int& length, uint8_t byte) {
    if (byte >= kSpace) {
        // Leading blanks are skipped, and a lone character before a blank
        // is noise that goes with it. The length is asked first: past the
        // line's second character that is the answer every time.
        if (length <= 1 && byte == kSpace) {
            length = 0;
            line[0] = 0;
        } else if (length < kRecordLineCapacity) {
            line[length++] = static_cast<char>(byte);
        }
        return false;
    }
    return (byte == kCarriageReturn || byte == kLineFeed) && length > 0;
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
    WriteTrace(context, state.clock, state.traceFile, state.tracePath, line, length);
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
        WriteTrace(context, state.clock, state.traceFile, state.tracePath, line, length);
    }
    return code == READ_ABORT ? RecordLineResult::LinkAborted : RecordLineResult::NotFull;
}

// The plain source: the host's reader, byte by byte. The reader and its
// owner are the host's for the whole run, so they are taken once a line.
RecordLineResult ReadPlainLine(const DriverContext& context, const DateTime& stamp, RecordModeState& state) {
    const ReadByteCallback read = context.ReadByte;
    void* const owner = context.Owner;
    if (!read) return ReportPartialLine(context, stamp, state, 0, READ_ABORT);
    RecordLine& line = state.line;
    int length = 0;
    for (;;) {
        char received = 0;
        const int code = read(owner, &received);
        if (code != READ_OK) return ReportPartialLine(context, stamp, state, length, code);
        if (AddByte(line, length, static_cast<uint8_t>(received)))
            return ReportEndedLine(context, stamp, state, length);
    }
}

RecordLineResult ReadFramedLine(const DriverContext& context, const DateTime& stamp, RecordModeState& state) {
    RecordLine& line = state.line;
    int length = 0;
    for (;;) {
        uint8_t byte = 0;
        const int code = ReadFramedByte(context, state, &byte);
        if (code != READ_OK) return ReportPartialLine(context, stamp, state, length, code);
        if (AddByte(line, length, byte)) return ReportEndedLine(context, stamp, state, length);
    }
}

}  // namespace

RecordLineResult ReadRecordLine(const DriverContext& context, RecordModeState& state) {
    // The stamp tells when waiting for the line began, for every message of it.
    const DateTime stamp = ReadClock(state.clock).date;
    state.line.fill(0);
    // The source is chosen per line: a host that switches FramedInput while a
    // line is arriving gets the new way from the next line on, never half a
    // line read one way and the rest the other.
    if (ReadSetting(context.FramedInput) != 0) return ReadFramedLine(context, stamp, state);
    return ReadPlainLine(context, stamp, state);
}

}  // namespace pbxdrv
