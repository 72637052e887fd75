// Windows only: the runtime speaks UTF-8 and the system's wide calls take
// UTF-16, so every path crosses here, whatever the ANSI code page.
#pragma once

#include <string>

namespace pbxrt {

// False when `text` is not valid UTF-8.
bool WideFromUtf8(const char* text, std::wstring& wide);
// False when `wide` holds a lone surrogate.
bool Utf8FromWide(const std::wstring& wide, std::string& text);
// `path` in the form CreateFileW accepts at any length: from 260
// characters on, a drive path gets the \\?\ prefix and a UNC path
// \\?\UNC\; a shorter, relative or already prefixed path stays as it is.
std::wstring LongPathForm(const std::wstring& path);

}  // namespace pbxrt
