// The record line: the buffer in which record mode builds one line from the
// exchange's bytes, and which the interpreter then cuts in place into its
// fixed columns.
#pragma once

#include <array>
#include <cstddef>

namespace pbxdrv {

// The buffer's size; its last four bytes are always zero, so every column
// of the record reads as a terminated text even on the longest line.
inline constexpr size_t kRecordLineSize = 116;
// Characters a line may hold; a shorter line gets a space appended.
inline constexpr int kRecordLineCapacity = 112;
// Length, with the appended space, from which a line is a call record.
inline constexpr int kFullRecordLineLength = 65;

static_assert(kRecordLineCapacity + 4 == kRecordLineSize, "four zero bytes always end the line");

using RecordLine = std::array<char, kRecordLineSize>;

// Whether a line of `length` characters (its appended space counted) is
// long enough to be interpreted as a call record; a shorter one is only
// reported as too short.
constexpr bool IsFullRecordLine(int length) { return length >= kFullRecordLineLength; }

}  // namespace pbxdrv
