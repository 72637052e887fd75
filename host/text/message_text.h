// The driver speaks Windows-1250; the terminal and the database hold UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pbxhost {

// UTF-8 for display and storage. Control bytes (below 0x20 and 0x7F) and
// the five bytes Windows-1250 leaves undefined (0x81 0x83 0x88 0x90 0x98)
// are shown as \xNN, and a backslash as \\, so the text always tells
// exactly which bytes arrived. A table does it: no allocation but the result's.
std::string Windows1250ToUtf8(std::string_view bytes);
// The same, appended to `out` (whose buffer is kept: none at all once it is large enough).
void AppendWindows1250AsUtf8(std::string_view bytes, std::string& out);
// Windows-1250 bytes for the driver. A character with no Windows-1250 form
// keeps its UTF-8 bytes, which the driver then refuses to send.
std::string Utf8ToWindows1250(std::string_view text);
// The number of characters a UTF-8 text shows as (code points).
size_t DisplayWidth(std::string_view text);

}  // namespace pbxhost
