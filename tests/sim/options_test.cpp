// The compact option text a host passes through, and the checks made when
// an instance is created.
#include <gtest/gtest.h>

#include <functional>

#include "sim_test_support.h"

namespace {

// An option text and a check of the fields it should have set; the other fields are not looked at.
struct GoodCase {
    const char* text;
    std::function<bool(const pbxsim::SimulatorOptions&)> holds;
};

TEST(ParseOptions, AcceptsEveryKindOfValue) {
    using pbxsim::SimulatorOptions;
    // The empty text gives the defaults. When a key is repeated the last item wins, so
    // "framed,framed=no" ends as Plain. The seed is the largest 64-bit value, which a signed
    // number could not hold.
    const GoodCase cases[] = {
        {"",
         [](const SimulatorOptions& o) { return o.mode == pbxsim::SimulatorMode::Records && o.linesPerSecond == 1.0; }},
        {"rate=50,count=20,framed",
         [](const SimulatorOptions& o) {
             // A bare "framed" stands for one line per frame.
             return o.linesPerSecond == 50.0 && o.count == 20 && o.frameMode == pbxsim::FrameMode::OnePerLine;
         }},
        {"rate=0.5", [](const SimulatorOptions& o) { return o.linesPerSecond == 0.5; }},
        {"framed,framed=no", [](const SimulatorOptions& o) { return o.frameMode == pbxsim::FrameMode::Plain; }},
        {"frame=split", [](const SimulatorOptions& o) { return o.frameMode == pbxsim::FrameMode::SplitLines; }},
        {"frame=multi", [](const SimulatorOptions& o) { return o.frameMode == pbxsim::FrameMode::SeveralLines; }},
        {"eol=cr,blanks=2",
         [](const SimulatorOptions& o) { return o.lineEnd == pbxsim::LineEnd::Cr && o.leadingBlanks == 2; }},
        {"tie-trunks=21/022/3",
         [](const SimulatorOptions& o) {
             // A leading zero does not mean octal: 022 is 22, not 18.
             return o.tieTrunks == std::vector<int>{21, 22, 3};
         }},
        {"seed=18446744073709551615", [](const SimulatorOptions& o) { return o.seed == 18446744073709551615ULL; }},
        {"start=2025-02-28T23:59",
         [](const SimulatorOptions& o) {
             // The last day of February in a common year; the refused texts below hold the day
             // after it.
             return o.start.year == 2025 && o.start.month == 2 && o.start.day == 28 && o.start.hour == 23 &&
                    o.start.minute == 59;
         }},
        {"mode=commands,echo,silent=no,delay=250,lf-only,flood",
         [](const SimulatorOptions& o) {
             // A switch without a value is on and "=no" turns it off. A bare "flood" means the
             // point after the answer.
             return o.mode == pbxsim::SimulatorMode::Commands && o.echo && !o.silent && o.answerDelayMs == 250 &&
                    o.lfOnlyLineEnds && o.flood == pbxsim::FloodPoint::AfterAnswer;
         }},
        {"refuse-dir=200/201,refuse-cat=9,categories=200:1/201:2",
         [](const SimulatorOptions& o) {
             // Slashes separate the entries and a colon splits a pair. The order is kept, so the
             // second pair is 201 with 2.
             return o.refusedDirectories == std::vector<std::string>{"200", "201"} &&
                    o.refusedCategories == std::vector<std::string>{"9"} && o.initialCategories.size() == 2 &&
                    o.initialCategories[1].first == "201" && o.initialCategories[1].second == "2";
         }},
        {"noise=1,control=2,short=3,silence=4000,silence-every=5,bad-etx=6,oversize=7,drop=8",
         [](const SimulatorOptions& o) {
             // Every key has a number of its own, so two fields mixed up by the parser would show.
             return o.noiseEvery == 1 && o.controlEvery == 2 && o.shortEvery == 3 && o.silenceMs == 4000 &&
                    o.silenceEvery == 5 && o.badCloseEvery == 6 && o.oversizeEvery == 7 && o.dropAfterLines == 8;
         }},
    };
    for (const GoodCase& item : cases) {
        SCOPED_TRACE(item.text);
        pbxsim::SimulatorOptions options;
        std::string error;
        // A text that does not parse ends the whole test, as its options would mean nothing; a
        // failed check below lets the other cases run.
        ASSERT_TRUE(pbxsim::ParseOptions(item.text, options, error)) << error;
        EXPECT_TRUE(item.holds(options));
    }
}

TEST(ParseOptions, RefusesBadItemsAndLeavesTheOptionsAlone) {
    struct BadCase {
        const char* text;
        // Must appear in the error message, so that the user learns which item was wrong.
        const char* named;
    };
    // Some of these are only just wrong: 2025 has no 29 February, a date needs its time, and a
    // number may not be followed by a unit or be missing.
    const BadCase cases[] = {
        {"rate=fast", "rate"},
        {"rate=-1", "rate"},
        {"count=-3", "count"},
        {"color=blue", "color"},
        {"eol=crcr", "eol"},
        {"frame=half", "frame"},
        {"mode=both", "mode"},
        {"trunks=1/1000", "trunks"},
        {"start=2025-02-29T10:00", "start"},
        {"start=2025-01-01", "start"},
        {"echo=maybe", "echo"},
        {"categories=201", "categories"},
        {"silence-every=0", "silence-every"},
        {"seed=", "seed"},
        {"delay=10ms", "delay"},
        {"flood=sometimes", "flood"},
    };
    for (const BadCase& item : cases) {
        SCOPED_TRACE(item.text);
        pbxsim::SimulatorOptions options;
        options.count = 77;
        std::string error;
        // The good count=5 comes before the bad item. A parser that wrote into the options as it
        // went would leave 5 there, so the 77 set above shows that nothing is stored until all
        // items are accepted.
        EXPECT_FALSE(pbxsim::ParseOptions(std::string("count=5,") + item.text, options, error));
        EXPECT_NE(error.find(item.named), std::string::npos) << error;
        EXPECT_EQ(options.count, 77) << "unchanged after a failure";
    }
}

TEST(CreateSimulator, RefusesOptionsThatCannotWork) {
    // Every item here is valid by itself; only together do they leave nothing to generate or no
    // trunk to use. That is why parsing accepts them and creation refuses.
    const char* const cases[] = {
        "outgoing=0,incoming=0,internal=0,tie=0,wrong-date=0",
        "trunks=",
        "tie-trunks=",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        pbxsim::SimulatorOptions options;
        std::string error;
        // Parsing has to succeed, so that the refusal and its message can only come from
        // CreateSimulator.
        ASSERT_TRUE(pbxsim::ParseOptions(text, options, error)) << error;
        EXPECT_EQ(pbxsim::CreateSimulator(options, error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    pbxsim::SimulatorOptions commands;
    std::string error;
    // The same empty trunk list that was refused above passes here, so the check depends on the
    // mode.
    ASSERT_TRUE(pbxsim::ParseOptions("mode=commands,trunks=", commands, error));
    simtest::SimulatorHandle simulator(pbxsim::CreateSimulator(commands, error));
    EXPECT_NE(simulator, nullptr) << "the command port needs no trunks";
}

}  // namespace
