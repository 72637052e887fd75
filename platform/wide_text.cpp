// Windows only; empty elsewhere.
#if defined(_WIN32)
#  include "platform/wide_text.h"

#  include <windows.h>

namespace pbxrt {

bool WideFromUtf8(const char* text, std::wstring& wide) {
    wide.clear();
    if (*text == '\0') return true;
    // The length -1 makes the call count the terminating zero too: "abc" gives 4, cut back to 3
    // below.
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 0) return false;
    wide.resize(static_cast<size_t>(length));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length) != length) return false;
    wide.resize(static_cast<size_t>(length) - 1);  // the terminating zero
    return true;
}

bool Utf8FromWide(const std::wstring& wide, std::string& text) {
    text.clear();
    // The conversion call rejects a length of 0, so empty text is answered here.
    if (wide.empty()) return true;
    const int wideLength = static_cast<int>(wide.size());
    int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    text.resize(static_cast<size_t>(length));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wideLength, text.data(), length, nullptr,
                               nullptr) == length;
}

std::wstring LongPathForm(const std::wstring& path) {
    // MAX_PATH, 260, includes the terminating zero, so 259 characters still fit unprefixed.
    if (path.size() < MAX_PATH) return path;
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
    // The two leading backslashes are replaced: \\server\share becomes \\?\UNC\server\share.
    if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
    // The prefix turns off the system's path normalisation, so only a full drive path written with
    // a backslash gets it; C:/logs or a relative path stays as it is.
    const bool drivePath = path.size() > 2 && path[1] == L':' && path[2] == L'\\';
    return drivePath ? L"\\\\?\\" + path : path;
}

}  // namespace pbxrt

#endif
