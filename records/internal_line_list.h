// The internal (tie) trunks: filled from the InternalLines setting, whose
// trunk numbers are separated by blanks, commas or semicolons, and consulted
// for every outgoing call.
#pragma once

#include "core/module_state.h"

#include <string>

namespace pbxdrv {

// Appends each non-empty entry of `setting`, trimmed of C white space at
// both ends, to `list`, and returns the entries joined by ", " for display.
std::string SplitInternalLines(const char* setting, InternalLineList& list);

// Whether `trunkNumber` is on the list: an entry matches when it reads, by
// the atoi rule, as the same number. An entry that reads as 0 or lies
// beyond the int range matches no trunk.
bool IsInternalTrunk(const InternalLineList& list, int trunkNumber);

}  // namespace pbxdrv
