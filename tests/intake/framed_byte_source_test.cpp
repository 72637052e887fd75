// The framed byte source: frames of STX, length (low, high), data, ETX.
#include "tests/driver/fake_host.h"

#include "intake/framed_byte_source.h"
#include "intake/record_line_assembler.h"

#include <gtest/gtest.h>

namespace pbxtest {
namespace {

// Calls ReadFramedByte until it fails; returns the bytes and the final code.
std::pair<std::string, int> Drain(FakeHost& host) {
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    std::string bytes;
    // The bound turns an endless supply of bytes into a test failure instead of a hang. The
    // longest delivery expected here is 8193 bytes, far below it.
    for (int guard = 0; guard < 100000; ++guard) {
        // A value other than 0, so that the check below notices a failure path that leaves the
        // byte place untouched.
        uint8_t byte = 0xAA;
        int code = pbxdrv::ReadFramedByte(host.context, state, &byte);
        if (code != READ_OK) {
            EXPECT_EQ(byte, 0) << "a failure leaves 0 in the byte place";
            return {bytes, code};
        }
        bytes += static_cast<char>(byte);
    }
    ADD_FAILURE() << "no end";
    return {bytes, 0};
}

TEST(FramedByteSource, ServesTheRestOfAFrameWithoutReadingTheLink) {
    FakeHost host;
    host.Script(Bytes(Frame("hello")));
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    uint8_t byte = 0;
    ASSERT_EQ(pbxdrv::ReadFramedByte(host.context, state, &byte), READ_OK);
    EXPECT_EQ(byte, 'h');
    // The first call took in the whole frame of five bytes and handed out one, so four wait in the
    // queue.
    EXPECT_EQ(pbxrt::ByteQueueSize(state.frameFifo), 4u);
    // Counted after the first byte, when the frame has been read to its end; the four bytes that
    // follow must not raise it.
    size_t readsAfterFrame = ReadCount(host);
    std::string rest;
    for (int at = 0; at < 4; ++at) {
        ASSERT_EQ(pbxdrv::ReadFramedByte(host.context, state, &byte), READ_OK);
        rest += static_cast<char>(byte);
    }
    EXPECT_EQ(rest, "ello");
    EXPECT_EQ(ReadCount(host), readsAfterFrame);
}

TEST(FramedByteSource, FramesAndWhatIsDeliveredOfThem) {
    struct Case {
        const char* name;
        std::string link;
        std::string delivered;
    };
    const std::string big(9000, 'x');
    // Index 8192 is the 8193rd data byte, the place where the source looks for the closing byte of
    // a frame longer than 8192. With ETX there, the first 8192 bytes count as a complete frame;
    // the other 807 data bytes and the real ETX are then dropped as noise before the next STX.
    std::string bigClosedAt8193 = big;
    bigClosedAt8193[8192] = '\x03';
    // In the case closed by 0x02, that byte is used up as the closing byte and does not also count
    // as an STX. The rest of "lost" therefore has no start of its own and is skipped as noise, and
    // delivery resumes with "next".
    const Case cases[] = {
        {"one byte", Frame("Q"), "Q"},
        {"STX and ETX as data", Frame("\x02\x03\x02"), "\x02\x03\x02"},
        {"noise before a frame is dropped", "noise\x03" + Frame("ok"), "ok"},
        {"wrong closing byte drops the frame", Frame("bad", 'X') + Frame("good"), "good"},
        {"closing 0x02 drops the frame it starts too", Frame("bad", '\x02') + Frame("lost").substr(1) + Frame("next"),
         "next"},
        {"empty frame yields nothing, hunting goes on", Frame("") + Frame("after"), "after"},
        {"length high byte counts", Frame(std::string(300, 'y')), std::string(300, 'y')},
        {"exactly 8192 delivered whole", Frame(std::string(8192, 'w')), std::string(8192, 'w')},
        {"over 8192: closing read at 8193rd data byte, dropped", Frame(big) + Frame("tail"), "tail"},
        {"over 8192 whose 8193rd byte is ETX: first 8192 delivered", Frame(bigClosedAt8193) + Frame("z"),
         std::string(8192, 'x') + "z"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(Bytes(c.link));
        // With a time-out at the end of the script, Drain stops once every frame has been served,
        // and the code it returns shows that the source was hunting again.
        host.whenScriptEnds = READ_TIMEOUT;
        auto [bytes, code] = Drain(host);
        EXPECT_EQ(bytes, c.delivered) << c.name;
        EXPECT_EQ(code, READ_TIMEOUT) << c.name;
    }
}

TEST(FramedByteSource, FailureCodesByPlaceInTheFrame) {
    struct Case {
        const char* name;
        std::string before;  // link bytes before the failure
        int failure;
        int returned;
    };
    // Until the length is complete, any failure but an abort comes back as READ_TIMEOUT: -7 in the
    // length turns into a time-out. From the first data byte to the closing byte the code passes
    // through as it is, so -7 stays -7. Strings with a zero length byte give their size
    // explicitly, since a plain literal would end at that zero.
    const Case cases[] = {
        {"time-out while hunting", "", READ_TIMEOUT, READ_TIMEOUT},
        {"other code while hunting", "zz", -5, READ_TIMEOUT},
        {"abort while hunting", "", READ_ABORT, READ_ABORT},
        {"other code in the length", "\x02\x05", -7, READ_TIMEOUT},
        {"abort in the length", "\x02", READ_ABORT, READ_ABORT},
        {"time-out in the data",
         std::string("\x02\x05\x00"
                     "ab",
                     5),
         READ_TIMEOUT, READ_TIMEOUT},
        {"other code in the data is returned unchanged",
         std::string("\x02\x05\x00"
                     "ab",
                     5),
         -7, -7},
        {"other code at the closing byte",
         std::string("\x02\x01\x00"
                     "a",
                     4),
         -8, -8},
        {"abort in the data",
         std::string("\x02\x05\x00"
                     "a",
                     4),
         READ_ABORT, READ_ABORT},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.Script(Bytes(c.before));
        host.Script(Failure(c.failure));
        // A whole frame after the failure shows that hunting starts over: its first byte must be
        // the next one delivered, with nothing of the broken frame before it.
        host.Script(Bytes(Frame("next")));
        pbxdrv::RecordModeState state = ModuleRecordModeState();
        uint8_t byte = 0xAA;
        EXPECT_EQ(pbxdrv::ReadFramedByte(host.context, state, &byte), c.returned) << c.name;
        EXPECT_EQ(byte, 0) << c.name;
        // The interrupted frame is lost; the next one is read afresh.
        EXPECT_EQ(pbxrt::ByteQueueSize(state.frameFifo), 0u) << c.name;
        ASSERT_EQ(pbxdrv::ReadFramedByte(host.context, state, &byte), READ_OK) << c.name;
        EXPECT_EQ(byte, 'n') << c.name;
    }
}

TEST(FramedByteSource, LinesAndFramesAreIndependent) {
    const std::string first = std::string(70, '1');
    const std::string second = std::string(70, '2');
    FakeHost host;
    host.context.FramedInput = 1;
    // Half a line per frame, then two lines in one frame.
    host.Script(Bytes(Frame(first.substr(0, 35)) + Frame(first.substr(35) + "\r\n")));
    // The line feed that ended the previous line, and the one between these two lines, arrive with
    // no characters collected and must not produce empty lines.
    host.Script(Bytes(Frame(second + "\r\n" + first + "\r\n")));
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    std::vector<std::string> lines;
    // Each line has 70 characters, enough for Full, so the loop ends only when the script runs out
    // and another result comes back.
    while (pbxdrv::ReadRecordLine(host.context, state) == pbxdrv::RecordLineResult::Full)
        lines.push_back(state.line.data());
    // The trailing space is added by the assembler, as each line is shorter than 112 characters.
    EXPECT_EQ(lines, (std::vector<std::string>{first + " ", second + " ", first + " "}));
}

TEST(FramedByteSource, TimeOutInsideAFrameReportsThePartialLine) {
    FakeHost host;
    host.context.FramedInput = 1;
    host.Script(Bytes(Frame("abc")));
    host.Script(
        Bytes(std::string("\x02\x09\x00"
                          "de",
                          5)));
    // The frame announces nine bytes and only two arrive. Data is handed on only once its frame is
    // complete, so "de" never reaches the line and the partial text is "abc", without the space
    // that a line end would add.
    host.Script(Timeout());
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    EXPECT_EQ(pbxdrv::ReadRecordLine(host.context, state), pbxdrv::RecordLineResult::NotFull);
    EXPECT_STREQ(state.line.data(), "abc");
    EXPECT_EQ(host.LogTexts().back(), "abc");
}

TEST(FramedByteSource, ASwitchWhileALineArrivesTakesEffectAtTheNextLine) {
    struct Case {
        const char* name;
        int framedAtStart;
        std::string link;
    };
    const Case cases[] = {
        {"plain to framed", 0,
         "abc"
         "def\r" +
             Frame("ghi\r")},
        {"framed to plain", 1, Frame("abc") + Frame("def\r") + "ghi\r"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.context.FramedInput = c.framedAtStart;
        host.Script(Bytes(c.link));
        // The setting flips on the read numbered 2, while the first line is still arriving. If the
        // assembler looked at it for every byte, "def" would be read by the wrong rules; the line
        // must finish as it began, and only "ghi" follows the new setting.
        host.onRead = [&](int read) {
            if (read == 2) host.context.FramedInput = !c.framedAtStart;
        };
        pbxdrv::RecordModeState state = ModuleRecordModeState();
        EXPECT_EQ(pbxdrv::ReadRecordLine(host.context, state), pbxdrv::RecordLineResult::NotFull) << c.name;
        EXPECT_STREQ(state.line.data(), "abcdef ") << c.name;
        EXPECT_EQ(pbxdrv::ReadRecordLine(host.context, state), pbxdrv::RecordLineResult::NotFull) << c.name;
        EXPECT_STREQ(state.line.data(), "ghi ") << c.name;
    }
}

TEST(FramedByteSource, RunEmptiesTheQueueAndAChangedSettingTakesEffectAtTheNextLine) {
    FakeHost host;
    host.context.FramedInput = 1;
    host.Script(Bytes(Frame("left over")));
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    uint8_t byte = 0;
    // Takes only the 'l', so "eft over" stays queued from before Run starts. Were it kept, it
    // would stand in front of the first line.
    pbxdrv::ReadFramedByte(host.context, state, &byte);
    ASSERT_GT(pbxrt::ByteQueueSize(state.frameFifo), 0u);

    // With 66 characters both lines are full ones, for which the label is logged before the text.
    // The indexes used below depend on that order.
    const std::string plain(66, 'p');
    host.Script(Bytes(Frame(std::string(66, 'f') + "\r")));
    host.Script(Bytes(plain + "\r"));
    int lines = 0;
    host.stopRule = [&](int) {
        // After the first (framed) line, the host switches to plain input.
        if (lines++ == 1) host.context.FramedInput = 0;
        return 0;
    };
    RunSelectedMode(host);
    std::vector<std::string> texts = host.LogTexts();
    // List, then per line: label, line, the interpreter's message.
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts[2], std::string(66, 'f') + " ");  // the leftover was dropped by Run
    // Index 0 is the list, 1 to 3 belong to the first line and 4 to 6 to the second, which puts
    // the second line's text at 5.
    EXPECT_EQ(texts[5], plain + " ");
}

}  // namespace
}  // namespace pbxtest
