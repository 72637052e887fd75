// What record mode puts on the link: line ends, blanks, frames, pacing,
// and every fault switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sim_test_support.h"

namespace {

using simtest::GoodFrameText;
using simtest::MakeSimulator;
using simtest::ReadFrames;
using simtest::SplitLines;
using simtest::TakeAll;

// Collects what is due at time 0 from a new simulator, so two calls with the same seed can be
// compared byte for byte. Options with silences need a simulator of their own, because lines after
// a pause are not due yet.
std::string Stream(const std::string& options) {
    auto simulator = MakeSimulator(options + ",rate=0");
    return TakeAll(*simulator, 0);
}

// Removes bytes below a blank other than CR and LF.
std::string WithoutControlBytes(const std::string& text) {
    std::string kept;
    for (const char character : text) {
        // Where char is signed, a byte from 0x80 up would compare as negative and be dropped with
        // the control bytes; the cast prevents that.
        const auto byte = static_cast<uint8_t>(character);
        if (byte >= 0x20 || byte == '\r' || byte == '\n') {
            kept += character;
        }
    }
    return kept;
}

TEST(RecordLineEnds, EachSwitchEndsEveryLineItsWay) {
    struct Case {
        const char* option;
        const char* end;
    };
    for (const Case& item : {Case{"eol=crlf", "\r\n"}, Case{"eol=cr", "\r"}, Case{"eol=lf", "\n"}}) {
        SCOPED_TRACE(item.option);
        const std::string stream = Stream(std::string("count=20,") + item.option);
        const auto lines = SplitLines(stream);
        ASSERT_EQ(lines.size(), 20u);
        // The stream is rebuilt from the split lines and the expected ending. Equality then rules
        // out a mixed ending, a missing last one and stray bytes between lines.
        std::string expected;
        for (const std::string& line : lines) {
            expected += line + item.end;
        }
        EXPECT_EQ(stream, expected);
    }
}

TEST(RecordLineEnds, LeadingBlanksComeBeforeEveryLine) {
    for (const std::string& line : SplitLines(Stream("count=20,blanks=3"))) {
        EXPECT_EQ(line.substr(0, 3), "   ");
        // A record begins with the digits of its month, so a fourth blank would mean too many were
        // sent.
        EXPECT_NE(line[3], ' ');
    }
}

TEST(RecordFrames, OneFramePerLineCarriesExactlyTheLine) {
    const std::string plain = Stream("seed=7,count=30");
    const auto framed = ReadFrames(Stream("seed=7,count=30,framed"));
    EXPECT_FALSE(framed.truncated);
    EXPECT_EQ(framed.outside, "");
    ASSERT_EQ(framed.frames.size(), 30u);
    for (const auto& frame : framed.frames) {
        EXPECT_EQ(frame.closingByte, 0x03);
        EXPECT_EQ(frame.data.size(), frame.declaredLength);
        EXPECT_EQ(SplitLines(frame.data).size(), 1u);
        // The line end, CR LF by default, travels inside the frame and counts towards its length.
        EXPECT_EQ(frame.data.substr(frame.data.size() - 2), "\r\n");
    }
    // Both runs use the same seed, so framing may add bytes around the text but not change it.
    EXPECT_EQ(GoodFrameText(framed), plain);
}

TEST(RecordFrames, SplitFramesCutLinesAndJoinBackToTheSameText) {
    const std::string plain = Stream("seed=7,count=30");
    const auto framed = ReadFrames(Stream("seed=7,count=30,frame=split"));
    // Between two and three frames per line on average, for 30 lines.
    EXPECT_GE(framed.frames.size(), 60u);
    EXPECT_LE(framed.frames.size(), 90u);
    size_t withoutLineEnd = 0;
    for (const auto& frame : framed.frames) {
        EXPECT_FALSE(frame.data.empty());
        withoutLineEnd += frame.data.back() != '\n' ? 1 : 0;
    }
    // Exactly 30 frames, one per line, may finish with a line feed; the others stop inside a line.
    // With 72 frames that makes 42. A frame reaching over a line end into the next line would
    // upset the count.
    EXPECT_EQ(withoutLineEnd, framed.frames.size() - 30);
    EXPECT_EQ(GoodFrameText(framed), plain);
}

TEST(RecordFrames, SeveralLinesShareAFrameAndLengthIsLittleEndian) {
    const std::string plain = Stream("seed=7,count=31");
    const std::string raw = Stream("seed=7,count=31,frame=multi");
    const auto framed = ReadFrames(raw);
    size_t lines = 0;
    bool longFrame = false;
    for (size_t index = 0; index < framed.frames.size(); ++index) {
        const size_t count = SplitLines(framed.frames[index].data).size();
        // The last frame is exempt from the minimum, as it takes whatever is left of the 31 lines
        // and that may be a single one.
        if (index + 1 < framed.frames.size()) {
            EXPECT_GE(count, 2u);
        }
        EXPECT_LE(count, 4u);
        lines += count;
        // Above 255 bytes the length needs its high byte, so reading such a frame correctly
        // depends on both length bytes. Three lines are enough: at least 3 * 105 = 315 bytes with
        // their line ends.
        longFrame = longFrame || framed.frames[index].data.size() > 255;
    }
    EXPECT_EQ(lines, 31u);
    EXPECT_TRUE(longFrame);
    EXPECT_EQ(GoodFrameText(framed), plain);
    // The first frame's length bytes, low byte first.
    const size_t size = framed.frames[0].data.size();
    // Byte 0 is the start byte. A frame of 300 bytes, 0x012C, would show 0x2C here and 0x01 next.
    EXPECT_EQ(static_cast<uint8_t>(raw[1]), size & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(raw[2]), size >> 8);
}

TEST(RecordFaults, NoiseBetweenPlainLinesIsControlBytesOnly) {
    const std::string clean = Stream("seed=3,count=20");
    const std::string noisy = Stream("seed=3,count=20,noise=1");
    // Without this check a run that sent no noise at all would pass the rest.
    EXPECT_NE(noisy, clean);
    // The filter keeps CR and LF, so equality also shows that the noise contains neither; one of
    // them would make an extra line.
    EXPECT_EQ(WithoutControlBytes(noisy), clean);
    // Noise sits between lines: every line still starts right after a line end.
    EXPECT_EQ(SplitLines(WithoutControlBytes(noisy)), SplitLines(clean));
}

TEST(RecordFaults, NoiseBetweenFramesHoldsNoStartByte) {
    const std::string clean = Stream("seed=3,count=20");
    const auto framed = ReadFrames(Stream("seed=3,count=20,framed,noise=2"));
    EXPECT_FALSE(framed.outside.empty());
    // A start byte in the noise would make a reader open a frame that is not there.
    EXPECT_EQ(framed.outside.find('\x02'), std::string::npos);
    EXPECT_EQ(framed.frames.size(), 20u);
    EXPECT_EQ(GoodFrameText(framed), clean);
}

TEST(RecordFaults, ControlBytesInsideLinesDropOutToTheCleanLine) {
    const std::string clean = Stream("seed=4,count=20");
    for (const char* framing : {"plain", "framed"}) {
        SCOPED_TRACE(framing);
        const std::string raw = Stream(std::string("seed=4,count=20,control=1,") + framing);
        const std::string text = std::string(framing) == "plain" ? raw : GoodFrameText(ReadFrames(raw));
        for (const std::string& line : SplitLines(text)) {
            // The filtered line must differ from the raw one, which means that each line carries
            // at least one control byte.
            EXPECT_NE(WithoutControlBytes(line), line) << "no control byte in a line";
        }
        EXPECT_EQ(WithoutControlBytes(text), clean);
    }
}

TEST(RecordFaults, ShortLinesComeBeforeEveryNthRecord) {
    auto simulator = MakeSimulator("seed=2,count=12,rate=0,short=3");
    const auto lines = SplitLines(TakeAll(*simulator, 0));
    // 12 records plus one short line for each third record: 12 + 12 / 3 = 16.
    ASSERT_EQ(lines.size(), 16u);
    size_t shortCount = 0;
    for (size_t index = 0; index < lines.size(); ++index) {
        if (lines[index].size() < 64) {
            ++shortCount;
            EXPECT_GE(lines[index].size(), 20u);
            // Guards the look at the following line; a short line must not be the last one.
            ASSERT_LT(index + 1, lines.size());
            EXPECT_EQ(lines[index + 1].substr(0, lines[index].size()), lines[index]) << "a cut copy of the next record";
        }
    }
    EXPECT_EQ(shortCount, 4u);
    EXPECT_EQ(pbxsim::Statistics(*simulator).shortLines, 4);
    // Short lines have a counter of their own and do not count as records.
    EXPECT_EQ(pbxsim::Statistics(*simulator).recordLines, 12);
}

TEST(RecordFaults, WrongClosingByteOnEveryNthFrame) {
    auto simulator = MakeSimulator("count=9,rate=0,framed,bad-etx=3");
    const auto framed = ReadFrames(TakeAll(*simulator, 0));
    ASSERT_EQ(framed.frames.size(), 9u);
    for (size_t index = 0; index < framed.frames.size(); ++index) {
        const uint8_t closing = framed.frames[index].closingByte;
        // Counted from one, so frames 3, 6 and 9 are the bad ones.
        if ((index + 1) % 3 == 0) {
            EXPECT_NE(closing, 0x03);
            // A start byte in the closing place could be taken for the beginning of the next
            // frame.
            EXPECT_NE(closing, 0x02);
        } else {
            EXPECT_EQ(closing, 0x03);
        }
    }
    const auto statistics = pbxsim::Statistics(*simulator);
    EXPECT_EQ(statistics.badFrames, 3);
    // Three because each frame here carries one line; with several lines to a frame the two
    // counters would differ.
    EXPECT_EQ(statistics.linesInBadFrames, 3);
}

TEST(RecordFaults, OversizedFramesAnnounceMoreThan8192BytesAndHoldNoFrameBytes) {
    const std::string clean = Stream("seed=6,count=4");
    auto simulator = MakeSimulator("seed=6,count=4,rate=0,framed,oversize=2");
    const auto framed = ReadFrames(TakeAll(*simulator, 0));
    EXPECT_FALSE(framed.truncated);
    std::string text;
    int oversized = 0;
    for (const auto& frame : framed.frames) {
        if (frame.declaredLength > 8192) {
            ++oversized;
            // The filling has neither a start nor a closing byte, so a reader that gives up on the
            // frame and searches for the next start does not stop inside it.
            EXPECT_EQ(frame.data.find_first_of(std::string("\x02\x03", 2)), std::string::npos);
            EXPECT_EQ(frame.closingByte, 0x03);
        } else {
            text += frame.data;
        }
    }
    EXPECT_EQ(oversized, 2);
    // The oversized frames come on top of the records and replace none: the ordinary frames alone
    // give the full clean text.
    EXPECT_EQ(text, clean);
    EXPECT_EQ(pbxsim::Statistics(*simulator).oversizeFrames, 2);
}

TEST(RecordPacing, RateSpacesLinesAndSilencesAddPauses) {
    // 10 lines a second; a 1000 ms pause after every second line.
    auto simulator = MakeSimulator("count=5,rate=10,silence=1000,silence-every=2");
    // Ten lines a second is a step of 100 ms. Lines one and two fall at 0 and 100; the third would
    // be due at 200 and moves to 1200 with the pause; the fourth is at 1300, and the fifth at 1400
    // + 1000 = 2400.
    const int64_t expectedDue[] = {0, 100, 1200, 1300, 2400};
    for (const int64_t due : expectedDue) {
        SCOPED_TRACE(due);
        // Asked one millisecond early, so the answer has to be the coming due time and not simply
        // the time passed in. The first line has nothing before it and is asked for at 0.
        EXPECT_EQ(pbxsim::NextDueMs(*simulator, due > 0 ? due - 1 : 0), due);
        if (due > 0) {
            EXPECT_EQ(TakeAll(*simulator, due - 1), "");
        }
        EXPECT_EQ(SplitLines(TakeAll(*simulator, due)).size(), 1u);
    }
    EXPECT_TRUE(pbxsim::IsFinished(*simulator));
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 5000), pbxsim::kNothingDue);
}

TEST(RecordPacing, UnpacedSilenceHoldsBackTheNextLine) {
    auto simulator = MakeSimulator("count=6,rate=0,silence=5000,silence-every=3");
    EXPECT_EQ(SplitLines(TakeAll(*simulator, 10)).size(), 3u);
    // The pause runs from the moment the third line was taken, 10 + 5000, and not from time 0.
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 10), 5010);
    EXPECT_EQ(TakeAll(*simulator, 5009), "");
    EXPECT_EQ(SplitLines(TakeAll(*simulator, 5010)).size(), 3u);
    // The second silence follows line six, the last one, so a pause is counted even when no line
    // comes after it.
    EXPECT_EQ(pbxsim::Statistics(*simulator).silences, 2);
}

TEST(RecordPacing, ClockOriginIsTheFirstCall) {
    auto simulator = MakeSimulator("count=3,rate=2");
    // The simulator has no clock of its own. The first time it is given becomes the origin, so a
    // caller with a large tick count does not get a burst of overdue lines; at two lines a second
    // the next is due 500 ms later.
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 100000), 100000);
    EXPECT_EQ(SplitLines(TakeAll(*simulator, 100000)).size(), 1u);
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 100000), 100500);
}

TEST(RecordRuns, CountedRunFinishesEndlessRunDoesNot) {
    auto counted = MakeSimulator("count=3,rate=0");
    EXPECT_FALSE(pbxsim::IsFinished(*counted));
    EXPECT_EQ(SplitLines(TakeAll(*counted, 0)).size(), 3u);
    EXPECT_TRUE(pbxsim::IsFinished(*counted));

    auto endless = MakeSimulator("rate=0");
    // A full line is 112 characters plus CR LF, 114 bytes, and 200000 / 114 gives 1754 whole
    // lines. Shorter lines can only raise the number.
    EXPECT_GE(SplitLines(TakeAll(*endless, 0, 200000)).size(), 1754u);
    EXPECT_FALSE(pbxsim::IsFinished(*endless));
    EXPECT_EQ(pbxsim::NextDueMs(*endless, 0), 0);
}

TEST(RecordRuns, DropEndsTheConnectionAfterNLinesAndResetGoesOn) {
    auto simulator = MakeSimulator("count=10,rate=0,drop=3");
    const auto first = SplitLines(TakeAll(*simulator, 0));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(pbxsim::IsDropped(*simulator));
    uint8_t byte = 0;
    // A dropped connection stays silent even though time has moved on and seven records are still
    // to come.
    EXPECT_EQ(pbxsim::Transmit(*simulator, &byte, 1, 10), 0u);
    EXPECT_EQ(pbxsim::NextDueMs(*simulator, 10), pbxsim::kNothingDue);

    // The reset opens the link again and starts a new count towards the drop, while the record
    // sequence goes on: the second connection carries records 4 to 6.
    pbxsim::ResetConnection(*simulator, 20);
    EXPECT_FALSE(pbxsim::IsDropped(*simulator));
    const auto second = SplitLines(TakeAll(*simulator, 20));
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].substr(23, 10), "0000000004") << "no line is sent twice";
    EXPECT_TRUE(pbxsim::IsDropped(*simulator));
    EXPECT_EQ(pbxsim::Statistics(*simulator).drops, 2);
}

TEST(RecordRuns, ResetThrowsAwayAHalfSentLine) {
    auto simulator = MakeSimulator("count=3,rate=0");
    uint8_t buffer[10];
    ASSERT_EQ(pbxsim::Transmit(*simulator, buffer, sizeof buffer, 0), sizeof buffer);
    pbxsim::ResetConnection(*simulator, 5);
    const auto lines = SplitLines(TakeAll(*simulator, 5));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(23, 10), "0000000002");
}

TEST(RecordRuns, InputIsIgnored) {
    auto simulator = MakeSimulator("seed=8,count=4,rate=0");
    simtest::Send(*simulator, "SSSS;\rEXCAC:DIR=1,CAT=2;\r", 0);
    // The reference run never receives input, so equality shows that the commands neither add an
    // answer nor disturb the records.
    EXPECT_EQ(TakeAll(*simulator, 0), Stream("seed=8,count=4"));
}

class ReplayFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A file of its own: the cases run in parallel, and a shared name
        // let one case's clean-up remove the file another was reading.
        std::string pattern = ::testing::TempDir() + "pbxsim_replay_XXXXXX";
        // mkstemp writes the chosen name over the six X in place, so it needs a string it may
        // modify. It also creates and opens the file; the descriptor is closed at once because the
        // stream below opens it by name.
        const int descriptor = mkstemp(pattern.data());
        ASSERT_GE(descriptor, 0);
        close(descriptor);
        path_ = pattern;
        std::ofstream file(path_, std::ios::binary);
        // Mixes what a replay has to cope with: a CR LF ending, an empty line, a bare LF and a
        // last line without an ending.
        file << "first line\r\n\r\nsecond line\nthird line";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(ReplayFile, SendsItsLinesOnceInOrderWithTheChosenLineEnd) {
    // The empty line is dropped, and the ending chosen by eol replaces those of the file, also
    // after the last line, which had none. Without a count the run is over after one pass.
    EXPECT_EQ(Stream("replay=" + path_ + ",eol=lf"), "first line\nsecond line\nthird line\n");
}

TEST_F(ReplayFile, CountAndEndlessRepeatIt) {
    // After the third line the replay starts again from the top, so a count may be larger than the
    // file.
    EXPECT_EQ(SplitLines(Stream("replay=" + path_ + ",count=5")),
              (std::vector<std::string>{"first line", "second line", "third line", "first line", "second line"}));
    auto endless = MakeSimulator("replay=" + path_ + ",endless,rate=0");
    // One pass takes 12 + 13 + 12 = 37 bytes with CR LF, so 1000 bytes hold 27 passes or 81 lines;
    // the bound of 75 leaves a little room.
    EXPECT_GE(SplitLines(TakeAll(*endless, 0, 1000)).size(), 75u);
}

TEST_F(ReplayFile, AMissingFileIsAnError) {
    pbxsim::SimulatorOptions options;
    std::string error;
    // The file is looked for while the options are parsed, so a wrong path shows up before a
    // simulator is created.
    EXPECT_FALSE(pbxsim::ParseOptions("replay=" + path_ + ".missing", options, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace
