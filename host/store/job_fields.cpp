/*
 * Checks a job's two fields with the driver's own rule and words the refusal for the user.
 * CheckJobFields turns away empty fields, converts both to Windows-1250 for CheckCommandFields,
 * and builds a message from the fault it reports, with DescribeCharacter naming an offending
 * character.
 */
#include "host/store/job_fields.h"

#include <cstdio>

#include "common/command_fields.h"
#include "host/text/message_text.h"

namespace pbxhost {

namespace {

constexpr const char* kAllowed = "only printable ASCII characters other than ; , = : can be sent to the exchange";

// The character at `position` (every character before it is plain ASCII,
// or the check would have stopped there), described without echoing
// control bytes to the terminal.
std::string DescribeCharacter(const std::string& text, size_t position) {
    const auto byte = static_cast<unsigned char>(position < text.size() ? text[position] : 0);
    char description[48];
    if (byte == ' ') {
        return "a blank";
    }
    if (byte < 0x20 || byte == 0x7F) {
        // A tab, for example, is shown as 0x09.
        std::snprintf(description, sizeof description, "the control character 0x%02X", static_cast<unsigned>(byte));
        return description;
    }
    if (byte >= 0x80) {
        // In UTF-8 this is one byte of a longer sequence, so printing it alone would give broken
        // text.
        return "a character outside ASCII";
    }
    return std::string("'") + static_cast<char>(byte) + "'";
}

}  // namespace

bool CheckJobFields(const std::string& directory, const std::string& category, std::string& error) {
    if (directory.empty()) {
        error = "the extension is empty";
        return false;
    }
    if (category.empty()) {
        error = "the category is empty";
        return false;
    }
    const std::string directoryBytes = Utf8ToWindows1250(directory);
    const std::string categoryBytes = Utf8ToWindows1250(category);
    const pbxdrv::CommandFieldsCheck check = pbxdrv::CheckCommandFields(directoryBytes.c_str(), categoryBytes.c_str());
    const std::string field = check.inCategory ? "category" : "extension";
    switch (check.fault) {
    case pbxdrv::CommandFieldsFault::None:
        return true;
    case pbxdrv::CommandFieldsFault::UnsafeByte:
        // The position counts from 0 and the message from 1: in "12;4" the fault at position 2 is
        // reported as character 3. The index found in the converted bytes also fits the UTF-8
        // text, as only ASCII precedes it.
        error = "the " + field + " cannot be sent: its character " + std::to_string(check.position + 1) + " is " +
                DescribeCharacter(check.inCategory ? category : directory, check.position) + "; " + kAllowed;
        return false;
    case pbxdrv::CommandFieldsFault::TooLong:
        error = "the " + field + " is too long: extension and category together may hold " +
                std::to_string(pbxdrv::kCommandFieldsCapacity) + " characters";
        return false;
    }
    return false;
}

}  // namespace pbxhost
