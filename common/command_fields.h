// Which directory numbers and categories may go into the exchange's
// category change command "EXCAC:DIR=<directory>,CAT=<category>;". The
// driver checks every job with this rule before it sends a byte, and a host
// may check a job with the same rule when it is queued.
#pragma once

#include <cstddef>

namespace pbxdrv {

// The command is built in a buffer of 1024 bytes; its own characters
// ("EXCAC:DIR=", ",CAT=" and ";") take 16, the terminating zero one.
inline constexpr size_t kCommandFieldsCapacity = 1024 - 16 - 1;

// What is wrong with a job's fields, if anything.
enum class CommandFieldsFault {
    None,
    UnsafeByte,  // a byte outside 0x21-0x7E, or one of ; , = : (which would end the command or add parameters)
    TooLong,     // directory and category together exceed kCommandFieldsCapacity
};

struct CommandFieldsCheck {
    CommandFieldsFault fault = CommandFieldsFault::None;
    bool inCategory = false;  // the fault lies in the category; otherwise in the directory
    size_t position = 0;      // UnsafeByte: the offending byte's position in that field
};

// Checks both zero-terminated fields. An empty field is safe here; whether
// an empty field makes sense is the caller's business. Reads no further
// than one byte past what fits the command, so a huge text costs nothing.
CommandFieldsCheck CheckCommandFields(const char* directory, const char* category);

// CheckCommandFields found nothing wrong.
bool AreCommandFieldsSafe(const char* directory, const char* category);

}  // namespace pbxdrv
