/*
 * Entries stay text once split and are turned into numbers afresh at each lookup, so the display
 * keeps the setting's own spelling.
 */
#include "records/internal_line_list.h"

#include "records/number_reading.h"

#include <utility>

namespace pbxdrv {
namespace {

bool IsSeparator(char byte) { return byte == ' ' || byte == ',' || byte == ';'; }

// Called for empty entries too, as between the comma and the blank of "4, 7": those leave list and
// display untouched.
void AcceptEntry(std::string& entry, InternalLineList& list, std::string& display) {
    size_t first = 0;
    while (first < entry.size() && IsCWhiteSpace(entry[first])) ++first;
    size_t end = entry.size();
    while (end > first && IsCWhiteSpace(entry[end - 1])) --end;
    if (end > first) {
        std::string trimmed = entry.substr(first, end - first);
        if (!display.empty()) display += ", ";
        display += trimmed;
        list.push_back(std::move(trimmed));
    }
    entry.clear();
}

}  // namespace

std::string SplitInternalLines(const char* setting, InternalLineList& list) {
    std::string copy = setting ? setting : "";
    std::string entry;
    std::string display;
    for (char byte : copy) {
        if (IsSeparator(byte))
            AcceptEntry(entry, list, display);
        else
            entry += byte;
    }
    // The last entry has no separator behind it.
    AcceptEntry(entry, list, display);
    return display;
}

bool IsInternalTrunk(const InternalLineList& list, int trunkNumber) {
    for (const std::string& entry : list) {
        bool overflowed = false;
        int number = ReadNumber(entry.c_str(), &overflowed);
        // Without the test for 0, an entry such as "abc" would match a record whose trunk field
        // has no digits.
        if (number == 0 || overflowed) continue;
        if (number == trunkNumber) return true;
    }
    return false;
}

}  // namespace pbxdrv
