// The driver's Windows-1250 bytes as UTF-8: the text, exactly what the
// bytes say and back again, for the store; the log form, with every byte
// that would not show as what it is escaped, for pbxhost's log lines; the
// way back from the log form that older stores hold; and a stored text
// with its control characters escaped for a terminal's table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/text/message_text.h"

namespace {

using pbxhost::EscapeControlCharacters;
using pbxhost::TextFromLogText;
using pbxhost::Utf8ToWindows1250;
using pbxhost::Windows1250ToLogText;
using pbxhost::Windows1250ToUtf8;

// Every byte from 0 to 255, in order.
std::string EveryByte() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

TEST(MessageText, TheTextIsWhatTheBytesSayWithNothingEscaped) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"Primljeno je - razgovor", "Primljeno je - razgovor"},
        {"po\xe8"
         "etak",
         "početak"},
        {"\x8a\x8e\xc8\xc6\xd0\x9e\xe6", "ŠŽČĆĐžć"},
        {"\x80\x84\xa0", "€„\u00a0"},
        {"0599\\9505", "0599\\9505"},
        {"\\x41", "\\x41"},
        {"a\tb", "a\tb"},
        {"line\r\n", "line\r\n"},
        {std::string("x\0y", 3), std::string("x\0y", 3)},
        {"\x1b[2J", "\x1b[2J"},
        {"del\x7f", "del\x7f"},
        // The bytes the code page leaves undefined: the C1 controls of their values.
        {"\x81\x83\x88\x90\x98", "\u0081\u0083\u0088\u0090\u0098"},
        {"a\x81\xe8", "a\u0081č"},
        {"", ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(Windows1250ToUtf8(item.bytes), item.text);
    }
}

// Each byte is one character of the text, and the text gives the byte back.
TEST(MessageText, EveryByteIsOneCharacterAndComesBackFromTheText) {
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        const std::string byte(1, static_cast<char>(value));
        const std::string text = Windows1250ToUtf8(byte);
        ASSERT_EQ(pbxhost::DisplayWidth(text), 1u) << "one character";
        const auto lead = static_cast<unsigned char>(text[0]);
        if (value < 0x80) {
            EXPECT_EQ(text, byte);
        } else {
            // One UTF-8 sequence of two or three bytes.
            ASSERT_TRUE((lead & 0xE0) == 0xC0 || (lead & 0xF0) == 0xE0) << text;
            const size_t length = (lead & 0xE0) == 0xC0 ? 2 : 3;
            ASSERT_EQ(text.size(), length);
            unsigned codePoint = length == 2 ? lead & 0x1Fu : lead & 0x0Fu;
            for (size_t index = 1; index < length; ++index) {
                const auto next = static_cast<unsigned char>(text[index]);
                ASSERT_EQ(next & 0xC0, 0x80);
                codePoint = (codePoint << 6) | (next & 0x3Fu);
            }
            const bool undefined = value == 0x81 || value == 0x83 || value == 0x88 || value == 0x90 || value == 0x98;
            if (undefined) {
                EXPECT_EQ(codePoint, static_cast<unsigned>(value)) << "the C1 control of its value";
            } else {
                EXPECT_GE(codePoint, 0xA0u) << "a character the code page defines, no C1 control";
            }
        }
        EXPECT_EQ(Utf8ToWindows1250(text), byte) << "the conversion goes both ways";
    }
    const std::string all = EveryByte();
    EXPECT_EQ(Utf8ToWindows1250(Windows1250ToUtf8(all)), all);
}

TEST(MessageText, TheLogFormEscapesWhatCannotBeShown) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"Primljeno je - razgovor", "Primljeno je - razgovor"},
        {"izme\xf0u", "između"},
        {"Promjena kategorije je izvr\x9a"
         "ena",
         "Promjena kategorije je izvršena"},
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
        EXPECT_EQ(Windows1250ToLogText(item.bytes), item.shown);
    }
}

// Whatever byte arrives, a log line holds only printable characters: no C0
// or C1 control, no invalid UTF-8, and an escape tells the byte exactly.
TEST(MessageText, NoByteOfTheCodePageReachesALogLineAsAControl) {
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        const std::string byte(1, static_cast<char>(value));
        const std::string shown = Windows1250ToLogText(byte);
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", value);
        const bool control = value < 0x20 || value == 0x7F || value == 0x81 || value == 0x83 || value == 0x88 ||
                             value == 0x90 || value == 0x98;
        if (control) {
            EXPECT_EQ(shown, escape);
        } else if (value == '\\') {
            EXPECT_EQ(shown, "\\\\");
        } else {
            EXPECT_EQ(shown, Windows1250ToUtf8(byte)) << "shown as its character";
        }
    }
}

// An older pbxhost stored the log form. Mended, each of its texts is the
// text that the bytes it was made from say: for every byte, every pair of
// bytes (so a backslash before any other byte, and before an escape's
// "x"), and escapes the log form never writes, which stay as they are.
TEST(MessageText, TextFromTheLogFormIsTheTextOfTheSameBytes) {
    const std::string all = EveryByte();
    EXPECT_EQ(TextFromLogText(Windows1250ToLogText(all)), Windows1250ToUtf8(all));
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string bytes = {static_cast<char>(first), static_cast<char>(second), 'x', '1', 'b'};
            ASSERT_EQ(TextFromLogText(Windows1250ToLogText(bytes)), Windows1250ToUtf8(bytes)) << first << " " << second;
        }
    }
    for (const char* notMade : {"\\x41", "\\x1B", "\\x1", "\\x", "a\\", "\\y", "\\x80", "\\xa0"}) {
        EXPECT_EQ(TextFromLogText(notMade), notMade);
    }
    EXPECT_EQ(TextFromLogText("0599\\\\9505"), "0599\\9505");
    EXPECT_EQ(TextFromLogText("a\\x09b\\x81\\\\x41"), "a\tb\u0081\\x41");
}

TEST(MessageText, ATableShowsControlCharactersEscapedAndEverythingElseAsItIs) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"0599\\9505", "0599\\9505"},
        {"početak €", "početak €"},
        {"a\tb\r\n", "a\\x09b\\x0d\\x0a"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("x\0y", 3), "x\\x00y"},
        {"del\x7f", "del\\x7f"},
        {"\u0080\u0081\u009b\u009f", "\\x80\\x81\\x9b\\x9f"},
        {"\u00a0\u00c2", "\u00a0\u00c2"},  // past the C1 controls, and 0xC2's own letter
        {"", ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.shown);
        EXPECT_EQ(EscapeControlCharacters(item.text), item.shown);
    }
    // Of every byte's text, the table shows what a log line shows, but a backslash as it is.
    std::string logForm = Windows1250ToLogText(EveryByte());
    logForm.replace(logForm.find("\\\\"), 2, "\\");
    EXPECT_EQ(EscapeControlCharacters(Windows1250ToUtf8(EveryByte())), logForm);
}

TEST(MessageText, TextForTheDriverIsWindows1250AndKeepsWhatHasNoForm) {
    EXPECT_EQ(Utf8ToWindows1250("početak"),
              "po\xe8"
              "etak");
    EXPECT_EQ(Utf8ToWindows1250("201"), "201");
    EXPECT_EQ(Utf8ToWindows1250("\u0081"), "\x81");
    // No Windows-1250 form: the UTF-8 bytes stay, and the driver refuses to send them.
    EXPECT_EQ(Utf8ToWindows1250("2\u65e501"), "2\u65e501");
    EXPECT_EQ(Utf8ToWindows1250("\u0080"), "\u0080") << "0x80 is the euro sign's";
}

}  // namespace
