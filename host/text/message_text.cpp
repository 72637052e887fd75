#include "host/text/message_text.h"

#include <array>
#include <cstdint>

namespace pbxhost {

namespace {

// The code points of Windows-1250's bytes 0x80 to 0xFF (below them it is
// ASCII). The five bytes the code page leaves undefined stand for the C1
// control of their own value, so that every byte has a character and the
// text keeps them all.
constexpr uint16_t kUpperHalf[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 0x98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // 0xA8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // 0xB8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // 0xC0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // 0xC8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // 0xD0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // 0xD8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // 0xE0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // 0xE8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // 0xF0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // 0xF8
};

// The UTF-8 bytes of each upper-half byte's character, made once at compile time.
struct Utf8Sequence {
    char bytes[3];
    unsigned char length;
};

constexpr std::array<Utf8Sequence, 128> EncodeUpperHalf() {
    std::array<Utf8Sequence, 128> sequences{};
    for (size_t index = 0; index < sequences.size(); ++index) {
        const uint32_t codePoint = kUpperHalf[index];
        Utf8Sequence& sequence = sequences[index];
        if (codePoint < 0x800) {
            sequence.bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
            sequence.bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
            sequence.length = 2;
        } else {
            sequence.bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
            sequence.bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            sequence.bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
            sequence.length = 3;
        }
    }
    return sequences;
}

constexpr std::array<Utf8Sequence, 128> kUpperHalfUtf8 = EncodeUpperHalf();

void AppendUpperHalf(std::string& out, unsigned char byte) {
    const Utf8Sequence& sequence = kUpperHalfUtf8[byte - 0x80];
    out.append(sequence.bytes, sequence.length);
}

// A byte whose character is a control: C0, DEL, or one of the five the
// code page leaves undefined (whose characters are C1 controls).
bool IsControlByte(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || (byte >= 0x80 && kUpperHalf[byte - 0x80] < 0xA0);
}

void AppendEscape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
    out.append(escaped, sizeof escaped);
}

int HexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    return digit >= 'a' && digit <= 'f' ? digit - 'a' + 10 : -1;
}

// The byte of an escape \xNN at text[at] as the log form writes one (two
// lowercase hex digits of a control byte); false for anything else.
bool ReadLogEscape(std::string_view text, size_t at, unsigned char& byte) {
    if (at + 4 > text.size() || text[at] != '\\' || text[at + 1] != 'x') {
        return false;
    }
    const int high = HexDigitValue(text[at + 2]);
    const int low = HexDigitValue(text[at + 3]);
    if (high < 0 || low < 0) {
        return false;
    }
    byte = static_cast<unsigned char>(high * 16 + low);
    return IsControlByte(byte);
}

// The length of the control character at text[at] in UTF-8 (C0 and DEL
// one byte, C1 two: 0xC2 0x80 to 0xC2 0x9F); 0 when none starts there.
size_t ControlCharacterLength(std::string_view text, size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
        return 1;
    }
    if (byte == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        return next >= 0x80 && next < 0xA0 ? 2 : 0;
    }
    return 0;
}

// The code point of the UTF-8 sequence at text[index] and its length;
// length 0 when the bytes there are no valid sequence.
uint32_t DecodeUtf8(std::string_view text, size_t index, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[index]);
    length = 0;
    size_t expected = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        expected = 2;
        codePoint = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        expected = 3;
        codePoint = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        expected = 4;
        codePoint = lead & 0x07u;
    } else {
        return 0;
    }
    if (index + expected > text.size()) {
        return 0;
    }
    for (size_t next = 1; next < expected; ++next) {
        const auto byte = static_cast<unsigned char>(text[index + next]);
        if ((byte & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[expected] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        return 0;
    }
    length = expected;
    return codePoint;
}

// The Windows-1250 byte of a code point from U+0080 on; 0 when it has none.
unsigned char Windows1250Byte(uint32_t codePoint) {
    for (size_t index = 0; index < 128; ++index) {
        if (kUpperHalf[index] == codePoint) {
            return static_cast<unsigned char>(0x80 + index);
        }
    }
    return 0;
}

// A byte that the log form shows as it is.
bool IsPlainInLog(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

}  // namespace

void AppendWindows1250AsUtf8(std::string_view bytes, std::string& out) {
    size_t index = 0;
    while (index < bytes.size()) {
        // Most of a text is ASCII, which UTF-8 shares: each run of it goes in at once.
        size_t end = index;
        while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) {
            ++end;
        }
        out.append(bytes.data() + index, end - index);
        if (end == bytes.size()) {
            return;
        }
        AppendUpperHalf(out, static_cast<unsigned char>(bytes[end]));
        index = end + 1;
    }
}

std::string Windows1250ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    AppendWindows1250AsUtf8(bytes, out);
    return out;
}

void AppendWindows1250AsLogText(std::string_view bytes, std::string& out) {
    size_t index = 0;
    while (index < bytes.size()) {
        size_t end = index;
        while (end < bytes.size() && IsPlainInLog(static_cast<unsigned char>(bytes[end]))) {
            ++end;
        }
        out.append(bytes.data() + index, end - index);
        if (end == bytes.size()) {
            return;
        }
        const auto byte = static_cast<unsigned char>(bytes[end]);
        index = end + 1;
        if (byte == '\\') {
            out += "\\\\";
        } else if (IsControlByte(byte)) {
            AppendEscape(out, byte);
        } else {
            AppendUpperHalf(out, byte);
        }
    }
}

std::string Windows1250ToLogText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    AppendWindows1250AsLogText(bytes, out);
    return out;
}

std::string TextFromLogText(std::string_view logText) {
    std::string out;
    out.reserve(logText.size());
    size_t index = 0;
    while (index < logText.size()) {
        unsigned char byte = 0;
        if (logText[index] == '\\' && index + 1 < logText.size() && logText[index + 1] == '\\') {
            out += '\\';
            index += 2;
        } else if (ReadLogEscape(logText, index, byte)) {
            AppendWindows1250AsUtf8(std::string_view(reinterpret_cast<const char*>(&byte), 1), out);
            index += 4;
        } else {
            out += logText[index];
            ++index;
        }
    }
    return out;
}

std::string EscapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t index = 0;
    while (index < text.size()) {
        size_t end = index;
        size_t length = 0;
        while (end < text.size() && (length = ControlCharacterLength(text, end)) == 0) {
            ++end;
        }
        out.append(text.data() + index, end - index);
        if (end == text.size()) {
            break;
        }
        // A C1 control's code point is its UTF-8 sequence's second byte.
        AppendEscape(out, static_cast<unsigned char>(text[end + length - 1]));
        index = end + length;
    }
    return out;
}

std::string Utf8ToWindows1250(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t index = 0;
    while (index < text.size()) {
        size_t length = 0;
        const uint32_t codePoint = DecodeUtf8(text, index, length);
        const unsigned char byte = length > 1 ? Windows1250Byte(codePoint) : 0;
        if (length == 1) {
            out += text[index];
        } else if (byte != 0) {
            out += static_cast<char>(byte);
        } else {
            // No Windows-1250 form (or no valid UTF-8): the bytes stay as they are.
            out.append(text.substr(index, length == 0 ? 1 : length));
        }
        index += length == 0 ? 1 : length;
    }
    return out;
}

size_t DisplayWidth(std::string_view text) {
    size_t width = 0;
    for (const char character : text) {
        if ((static_cast<unsigned char>(character) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

}  // namespace pbxhost
