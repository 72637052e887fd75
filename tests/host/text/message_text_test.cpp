// The driver's Windows-1250 messages as UTF-8 for the terminal and the
// database: letters converted, and every byte that would not show as what it
// is (control bytes, the five bytes the code page leaves undefined) escaped.
#include <gtest/gtest.h>

#include <string>

#include "host/text/message_text.h"

namespace {

using pbxhost::Utf8ToWindows1250;
using pbxhost::Windows1250ToUtf8;

TEST(MessageText, ConvertsTheDriversLettersAndEscapesWhatCannotBeShown) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"Primljeno je - razgovor", "Primljeno je - razgovor"},
        {"po\xe8"
         "etak",
         "početak"},
        {"izme\xf0u", "između"},
        {"Promjena kategorije je izvr\x9a"
         "ena",
         "Promjena kategorije je izvršena"},
        {"\x8a\x8e\xc8\xc6\xd0\x9e\xe6", "ŠŽČĆĐžć"},
        {"\x80\x84\xa0", "€„\u00a0"},
        {"a\tb", "a\\x09b"},
        {"line\r\n", "line\\x0d\\x0a"},
        {std::string("x\0y", 3), "x\\x00y"},
        {"\x1b[2J", "\\x1b[2J"},
        {"del\x7f", "del\\x7f"},
        {"\x81\x83\x88\x90\x98", "\\x81\\x83\\x88\\x90\\x98"},
        {"a\x81\xe8", "a\\x81č"},
        {"C:\\trace", "C:\\\\trace"},
        {"\\x41", "\\\\x41"},
        {"", ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.shown);
        EXPECT_EQ(Windows1250ToUtf8(item.bytes), item.shown);
    }
}

// Whatever byte arrives, the text holds only printable characters: no C0 or
// C1 control, no invalid UTF-8, and an escape tells the byte exactly.
TEST(MessageText, NoByteOfTheCodePageReachesTheTerminalAsAControl) {
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        const std::string byte(1, static_cast<char>(value));
        const std::string shown = Windows1250ToUtf8("<" + byte + ">");
        ASSERT_GE(shown.size(), 3u);
        ASSERT_EQ(shown.front(), '<');
        ASSERT_EQ(shown.back(), '>');
        const std::string middle = shown.substr(1, shown.size() - 2);
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", value);
        if (middle == escape) {
            EXPECT_TRUE(value < 0x20 || value == 0x7F || value == 0x81 || value == 0x83 || value == 0x88 ||
                        value == 0x90 || value == 0x98)
                << "a byte the code page defines is escaped: " << middle;
            continue;
        }
        EXPECT_FALSE(value < 0x20 || value == 0x7F) << "a control byte passed: " << middle;
        if (value == '\\') {
            EXPECT_EQ(middle, "\\\\");
            continue;
        }
        if (value < 0x80) {
            EXPECT_EQ(middle, byte);
            continue;
        }
        // One UTF-8 sequence of two or three bytes for a character at or above U+00A0 (no C1 control).
        const auto lead = static_cast<unsigned char>(middle[0]);
        ASSERT_TRUE((lead & 0xE0) == 0xC0 || (lead & 0xF0) == 0xE0) << middle;
        const size_t length = (lead & 0xE0) == 0xC0 ? 2 : 3;
        ASSERT_EQ(middle.size(), length);
        unsigned codePoint = length == 2 ? lead & 0x1Fu : lead & 0x0Fu;
        for (size_t index = 1; index < length; ++index) {
            const auto next = static_cast<unsigned char>(middle[index]);
            ASSERT_EQ(next & 0xC0, 0x80);
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        EXPECT_GE(codePoint, 0xA0u) << std::hex << codePoint;
        EXPECT_EQ(Utf8ToWindows1250(middle), byte) << "the conversion goes both ways";
    }
}

TEST(MessageText, TextForTheDriverIsWindows1250AndKeepsWhatHasNoForm) {
    EXPECT_EQ(Utf8ToWindows1250("početak"),
              "po\xe8"
              "etak");
    EXPECT_EQ(Utf8ToWindows1250("201"), "201");
    // No Windows-1250 form: the UTF-8 bytes stay, and the driver refuses to send them.
    EXPECT_EQ(Utf8ToWindows1250("2\u65e501"), "2\u65e501");
}

}  // namespace
