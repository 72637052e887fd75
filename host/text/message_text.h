// The driver speaks Windows-1250; the terminal and the database hold UTF-8.
//
// The same bytes have two forms in UTF-8. The text is exactly what they
// say: what the store keeps and what filters compare with. The log form is
// what pbxhost's log lines show: the text with every control character
// and every backslash escaped, so that a line tells exactly which bytes
// arrived and no byte can drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace pbxhost {

// The text the bytes say, one character for each byte, nothing escaped or
// left out: a control byte is the same code point, each of the five bytes
// Windows-1250 leaves undefined (0x81 0x83 0x88 0x90 0x98) the C1 control
// of its value (U+0081 ...), so that Utf8ToWindows1250 gives every byte
// back and a display can still show them. A table does it: no allocation
// but the result's.
std::string Windows1250ToUtf8(std::string_view bytes);
// The same, appended to `out` (whose buffer is kept: none at all once it is large enough).
void AppendWindows1250AsUtf8(std::string_view bytes, std::string& out);

// The log form: the text, but each control character (below 0x20, 0x7F,
// and the five undefined bytes) as \xNN, two lowercase hex digits of the
// byte, and a backslash as \\. Stores written before texts were kept
// exactly hold this form.
std::string Windows1250ToLogText(std::string_view bytes);
// The same, appended to `out`.
void AppendWindows1250AsLogText(std::string_view bytes, std::string& out);

// The text of a log form, as Windows1250ToUtf8 gives it: each \\ and each
// \xNN that the log form makes undone, anything else left as it is. It
// mends the texts an older pbxhost stored in the log form.
std::string TextFromLogText(std::string_view logText);

// A text as a terminal's table shows it: each control character (C0, DEL
// and C1) as \xNN, everything else, a backslash too, as it is.
std::string EscapeControlCharacters(std::string_view text);

// Windows-1250 bytes for the driver: for a text that Windows1250ToUtf8
// made, the bytes it was made from. A character with no Windows-1250 form
// keeps its UTF-8 bytes, which the driver then refuses to send.
std::string Utf8ToWindows1250(std::string_view text);
// The number of characters a UTF-8 text shows as (code points).
size_t DisplayWidth(std::string_view text);

}  // namespace pbxhost
