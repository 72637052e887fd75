// The InternalLines setting: trunk numbers separated by blanks, commas or
// semicolons.
#pragma once

#include <string>
#include <vector>

namespace pbxdrv {

// Appends each non-empty entry of `setting`, trimmed of C white space at
// both ends, to `list`, and returns the entries joined by ", " for display.
std::string SplitInternalLines(const char* setting, std::vector<std::string>& list);

}  // namespace pbxdrv
