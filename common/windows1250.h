// Message texts are written readably in UTF-8 in the source and turned into
// the exchange's and host's Windows-1250 bytes while compiling. A character
// outside the table below stops the build instead of sending a wrong byte.
#pragma once

#include <cstddef>

namespace pbxdrv {

template <size_t Capacity>
struct Windows1250Text {
    char bytes[Capacity]{};
    size_t length = 0;

    constexpr const char* c_str() const { return bytes; }
};

namespace detail {

struct Windows1250Letter {
    char32_t codePoint;
    unsigned char byte;
};

// The letters of the Croatian alphabet beyond ASCII.
inline constexpr Windows1250Letter kWindows1250Letters[] = {
    {U'Č', 0xC8}, {U'č', 0xE8}, {U'Ć', 0xC6}, {U'ć', 0xE6}, {U'Đ', 0xD0},
    {U'đ', 0xF0}, {U'Š', 0x8A}, {U'š', 0x9A}, {U'Ž', 0x8E}, {U'ž', 0x9E},
};

consteval unsigned char Windows1250ByteOf(char32_t codePoint) {
    if (codePoint < 0x80) return static_cast<unsigned char>(codePoint);
    for (const Windows1250Letter& letter : kWindows1250Letters)
        if (letter.codePoint == codePoint) return letter.byte;
    throw "character without a Windows-1250 byte in the table";
}

}  // namespace detail

// Converts a UTF-8 literal at compile time.
template <size_t Size>
consteval Windows1250Text<Size> ToWindows1250(const char8_t (&utf8)[Size]) {
    Windows1250Text<Size> text{};
    size_t in = 0;
    while (in + 1 < Size && utf8[in] != 0) {
        char32_t codePoint = 0;
        auto lead = static_cast<unsigned char>(utf8[in]);
        if (lead < 0x80) {
            codePoint = lead;
            in += 1;
        } else if ((lead & 0xE0) == 0xC0) {
            codePoint = static_cast<char32_t>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[in + 1]) & 0x3F));
            in += 2;
        } else {
            throw "only one- and two-byte UTF-8 sequences are expected";
        }
        text.bytes[text.length++] = static_cast<char>(detail::Windows1250ByteOf(codePoint));
    }
    text.bytes[text.length] = 0;
    return text;
}

}  // namespace pbxdrv
