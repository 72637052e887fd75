#include "common/command_fields.h"

#include <cstdint>

namespace pbxdrv {
namespace {

bool IsSafeFieldByte(uint8_t byte) {
    if (byte < 0x21 || byte > 0x7E) return false;
    return byte != ';' && byte != ',' && byte != '=' && byte != ':';
}

// Measures a field of at most `limit` bytes; the first unsafe byte, or the
// byte past the limit, ends the measurement with the fault it shows.
CommandFieldsFault MeasureField(const char* text, size_t limit, size_t& length) {
    for (length = 0; text[length] != 0; ++length) {
        if (length == limit) return CommandFieldsFault::TooLong;
        if (!IsSafeFieldByte(static_cast<uint8_t>(text[length]))) return CommandFieldsFault::UnsafeByte;
    }
    return CommandFieldsFault::None;
}

}  // namespace

CommandFieldsCheck CheckCommandFields(const char* directory, const char* category) {
    CommandFieldsCheck check;
    size_t directoryLength = 0;
    check.fault = MeasureField(directory, kCommandFieldsCapacity, directoryLength);
    if (check.fault != CommandFieldsFault::None) {
        check.position = directoryLength;
        return check;
    }
    size_t categoryLength = 0;
    check.fault = MeasureField(category, kCommandFieldsCapacity - directoryLength, categoryLength);
    check.inCategory = check.fault != CommandFieldsFault::None;
    check.position = check.inCategory ? categoryLength : 0;
    return check;
}

bool AreCommandFieldsSafe(const char* directory, const char* category) {
    return CheckCommandFields(directory, category).fault == CommandFieldsFault::None;
}

}  // namespace pbxdrv
