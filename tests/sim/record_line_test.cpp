// Generated call record lines, read back column by column with a reader
// written here from the line layout alone.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <set>

#include "sim/record_line.h"
#include "sim_test_support.h"

namespace {

using simtest::MakeSimulator;
using simtest::SplitLines;
using simtest::TakeAll;

// Number over exactly the given columns: leading blanks, optional sign,
// digits up to the first other character.
int ColumnNumber(const std::string& line, size_t position, size_t width) {
    // A line that ends before the column gives an empty string, which atoi turns into 0. Blank
    // columns give 0 as well, so a caller that must tell blank from zero has to look at the text
    // instead.
    const std::string columns = line.size() > position ? line.substr(position, width) : "";
    return std::atoi(columns.c_str());
}

// Strips blanks on both sides and keeps those in between. An all-blank or absent column gives an
// empty string, which the tests use as the sign of "nothing printed here". Leading zeros stay, so
// trunk 12 reads as "012".
std::string ColumnText(const std::string& line, size_t position, size_t width) {
    std::string text = line.size() > position ? line.substr(position, width) : "";
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// One line taken apart. Numbers are 0 where the columns are blank; callType, called, calling and
// trunk are trimmed, so a call type printed as "M " is held as "M". The sequence keeps its ten raw
// characters, zeros included, so that its padding can be checked too.
struct ReadRecord {
    int month, day, hour, minute;
    int durationSeconds;
    int pulses;
    std::string callType, called, calling, trunk;
    std::string sequence;
};

// Needs a line of at least 23 characters: column 13 is indexed without a check, and substr throws
// when the sequence column starts beyond the end. Cut lines must be sorted out before they get
// here.
ReadRecord ReadColumns(const std::string& line) {
    ReadRecord record{};
    record.month = ColumnNumber(line, 0, 2);
    record.day = ColumnNumber(line, 2, 2);
    record.hour = ColumnNumber(line, 4, 2);
    record.minute = ColumnNumber(line, 6, 2);
    // A blank in column 13 marks the short form, where column 12 holds tenths of a minute, six
    // seconds each. "0023 " is therefore 0 hours, 2 minutes and 3 tenths, 120 + 18 = 138 seconds.
    // Otherwise columns 12 and 13 are two digits of seconds.
    int seconds = line[13] == ' ' ? 6 * ColumnNumber(line, 12, 1) : ColumnNumber(line, 12, 2);
    record.durationSeconds = ColumnNumber(line, 9, 1) * 3600 + ColumnNumber(line, 10, 2) * 60 + seconds;
    record.pulses = ColumnNumber(line, 15, 4);
    record.callType = ColumnText(line, 20, 2);
    record.sequence = line.substr(23, 10);
    record.called = ColumnText(line, 34, 20);
    record.calling = ColumnText(line, 55, 10);
    record.trunk = ColumnText(line, 99, 3);
    return record;
}

// A blank call type counts as outgoing just as one starting with M does. Tie calls and calls with
// wrong dates pass this test too, so callers tell those apart by trunk or date.
bool Outgoing(const ReadRecord& record) { return record.callType.empty() || record.callType[0] == 'M'; }

// The month indexes the table directly and must lie in 1 to 12. Century years are leap years only
// when 400 divides them: 2000 has a 29 February, 1900 has none.
int MonthLength(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Impossible in every year; 29 February counts as possible.
bool ImpossibleDate(const ReadRecord& record) {
    // The month is tested first, and the short circuit keeps a bad month from reaching the table
    // in MonthLength. 2024 stands in for the year, which the line does not carry, because as a
    // leap year it lets 29 February through.
    return record.month < 1 || record.month > 12 || record.day < 1 || record.day > MonthLength(2024, record.month) ||
           record.hour > 23 || record.minute > 59;
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Each call builds its own simulator, so two calls with the same options start from the same
// state. With rate=0 the lines are not paced, and one read at time 0 collects the whole run.
std::vector<std::string> Generate(const std::string& options, int64_t lines) {
    auto simulator = MakeSimulator(options + ",rate=0,count=" + std::to_string(lines));
    return SplitLines(TakeAll(*simulator, 0));
}

// Compares with literal text rather than through ReadColumns, so a mistake shared by the formatter
// and the reader would still show. The values are chosen to need padding: pulses are filled with
// blanks on the left, sequence and trunk with zeros, and the phone numbers with blanks on the
// right.
TEST(RecordLineFormat, HandMadeRecordLandsInItsColumns) {
    pbxsim::CallRecord record;
    record.endMonth = 3;
    record.endDay = 1;
    record.endHour = 0;
    record.endMinute = 5;
    record.durationHours = 1;
    record.durationMinutes = 2;
    record.durationSeconds = 30;
    record.pulses = 42;
    record.callType = "M ";
    record.sequence = 77;
    record.calledNumber = "0038512345678";
    record.callingNumber = "2345";
    record.trunk = 12;
    const std::string line = pbxsim::FormatRecordLine(record);
    ASSERT_EQ(line.size(), 112u);
    EXPECT_EQ(line.substr(0, 8), "03010005");
    EXPECT_EQ(line.substr(9, 5), "10230");
    EXPECT_EQ(line.substr(15, 4), "  42");
    EXPECT_EQ(line.substr(20, 2), "M ");
    EXPECT_EQ(line.substr(23, 10), "0000000077");
    EXPECT_EQ(line.substr(34, 20), "0038512345678       ");
    EXPECT_EQ(line.substr(55, 10), "2345      ");
    EXPECT_EQ(line.substr(99, 3), "012");

    // Reuses the record, so durationMinutes is still 2 and durationSeconds still 30. In tenths
    // form the 30 must not appear: the columns read 0 hours, 02 minutes, digit 3 and a blank. A
    // trunk of -1 stands for no trunk and leaves its columns blank.
    record.tenthsForm = true;
    record.durationHours = 0;
    record.durationTenths = 3;
    record.trunk = -1;
    const std::string tenths = pbxsim::FormatRecordLine(record);
    EXPECT_EQ(tenths.substr(9, 5), "0023 ");
    EXPECT_EQ(ReadColumns(tenths).durationSeconds, 2 * 60 + 18);
    EXPECT_EQ(tenths.substr(99, 3), "   ");
}

TEST(GeneratedLines, KeepTheFixedColumnsForManySeeds) {
    // The blanks between neighbouring columns. Column 13 is left out because it may hold either a
    // digit or a blank, depending on the duration form.
    const size_t kSeparators[] = {8, 14, 19, 22, 33, 54, 65, 81, 88, 92, 95, 98, 102};
    for (int seed = 1; seed <= 5; ++seed) {
        const auto lines = Generate("seed=" + std::to_string(seed), 400);
        ASSERT_EQ(lines.size(), 400u);
        for (size_t index = 0; index < lines.size(); ++index) {
            const std::string& line = lines[index];
            SCOPED_TRACE(line);
            // Fatal on purpose: the last separator sits at index 102, so a shorter line would be
            // read past its end by the loop below.
            ASSERT_GE(line.size(), 103u);
            ASSERT_LE(line.size(), 112u);
            for (const size_t position : kSeparators) {
                EXPECT_EQ(line[position], ' ') << "separator at " << position;
            }
            EXPECT_TRUE(AllDigits(line.substr(0, 8)));
            EXPECT_TRUE(AllDigits(line.substr(9, 4)));
            EXPECT_TRUE(line[13] == ' ' || std::isdigit(static_cast<unsigned char>(line[13])));
            const ReadRecord record = ReadColumns(line);
            // The sequence starts at 1 and rises by one per line whatever the seed. Index 0 gives
            // nine zeros and "1", index 99 gives seven zeros and "100".
            EXPECT_EQ(record.sequence,
                      std::string(10 - std::to_string(index + 1).size(), '0') + std::to_string(index + 1));
            // Checked in one direction only, since an outgoing call normally has a possible date.
            if (ImpossibleDate(record)) {
                EXPECT_TRUE(Outgoing(record)) << "only outgoing calls carry wrong dates";
            }
            // In tenths form column 12 is a single digit of tenths, so the limit of 60 has a
            // meaning only when both seconds digits are present.
            if (line[13] != ' ') {
                EXPECT_LT(ColumnNumber(line, 12, 2), 60);
            }
            EXPECT_LT(ColumnNumber(line, 10, 2), 60);
            EXPECT_FALSE(record.calling.empty());
            EXPECT_FALSE(record.called.empty());
        }
    }
}

// One row of the table below. The options leave a single kind of call switched on, so the
// expectations hold for each line of the run and not just for some of them.
struct MixCase {
    const char* name;
    const char* options;
    bool outgoing;
    std::set<std::string> trunks;  // empty: the trunk columns are blank
    bool pulses;
    bool impossibleDates;
};

// Test output names the case, not the bytes of the record.
void PrintTo(const MixCase& testCase, std::ostream* out) { *out << testCase.name; }

class GeneratedMix : public ::testing::TestWithParam<MixCase> {};

TEST_P(GeneratedMix, EachKindLooksLikeItself) {
    const MixCase& mix = GetParam();
    const auto lines = Generate(mix.options, 200);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const ReadRecord record = ReadColumns(line);
        EXPECT_EQ(Outgoing(record), mix.outgoing);
        if (mix.trunks.empty()) {
            EXPECT_EQ(record.trunk, "");
        } else {
            // Going through a number drops the leading zeros, so "030" matches the "30" in the
            // set. The sets in the table must be written without zeros.
            EXPECT_EQ(mix.trunks.count(std::to_string(std::atoi(record.trunk.c_str()))), 1u);
        }
        // Blank pulse columns read as 0, so a false expectation accepts both a blank and a printed
        // zero.
        EXPECT_EQ(record.pulses > 0, mix.pulses);
        EXPECT_EQ(ImpossibleDate(record), mix.impossibleDates);
        EXPECT_TRUE(AllDigits(record.called));
        EXPECT_TRUE(AllDigits(record.calling));
    }
}

// Trunks 12 and 13 are not in this set: the default mix test below counts calls on them as tie
// calls.
const std::set<std::string> kDefaultTrunks = {"1", "2", "3", "4", "5", "6", "7", "8"};

// The four kinds with possible dates set wrong-date=0, because a single wrong date among the 200
// lines would fail their last flag. The WrongDate row turns all other kinds off and expects lines
// that look outgoing in everything but the date. The case name becomes part of the test name, so
// it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, GeneratedMix,
    ::testing::Values(
        MixCase{"Outgoing", "outgoing=1,incoming=0,internal=0,tie=0,wrong-date=0", true, kDefaultTrunks, true, false},
        MixCase{"OutgoingOnOwnTrunks",
                "outgoing=1,incoming=0,internal=0,tie=0,wrong-date=0,trunks=30/31",
                true,
                {"30", "31"},
                true,
                false},
        MixCase{"Incoming", "outgoing=0,incoming=1,internal=0,tie=0,wrong-date=0", false, kDefaultTrunks, false, false},
        MixCase{"Internal", "outgoing=0,incoming=0,internal=1,tie=0,wrong-date=0", false, {}, false, false},
        MixCase{"WrongDate", "outgoing=0,incoming=0,internal=0,tie=0,wrong-date=1", true, kDefaultTrunks, true, true}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A tie call has the call type of an outgoing one, so the trunk alone identifies it.
TEST(GeneratedMix, TieCallsGoOverTheConfiguredTieTrunksOnly) {
    const auto lines = Generate("outgoing=0,incoming=0,internal=0,tie=1,wrong-date=0,tie-trunks=21/22", 200);
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        const ReadRecord record = ReadColumns(line);
        EXPECT_TRUE(Outgoing(record)) << line;
        seen.insert(record.trunk);
    }
    // Equality of the sets asks for two things at once: no foreign trunk appears, and both
    // configured trunks are really used within 200 lines. The zeros are expected here because the
    // trunk is compared as text.
    EXPECT_EQ(seen, (std::set<std::string>{"021", "022"}));
}

TEST(GeneratedMix, DefaultMixHoldsEveryKind) {
    const auto lines = Generate("seed=9", 1000);
    int outgoing = 0, incoming = 0, internal = 0, tie = 0, wrongDate = 0;
    for (const std::string& line : lines) {
        const ReadRecord record = ReadColumns(line);
        // The order of the questions matters. Wrong dates are taken out first because those lines
        // also look outgoing; then the call type separates off incoming and internal calls, which
        // differ by having a trunk or not; what is left is split by trunk number.
        if (ImpossibleDate(record)) {
            ++wrongDate;
        } else if (!Outgoing(record)) {
            record.trunk.empty() ? ++internal : ++incoming;
        } else {
            const int trunk = std::atoi(record.trunk.c_str());
            trunk == 12 || trunk == 13 ? ++tie : ++outgoing;
        }
    }
    // Lower bounds, not exact shares: they add up to 695 of the 1000 lines and leave room for the
    // random draw. The fixed seed makes the counts the same on each run.
    EXPECT_GT(outgoing, 450);
    EXPECT_GT(incoming, 120);
    EXPECT_GT(internal, 80);
    EXPECT_GT(tie, 40);
    EXPECT_GT(wrongDate, 5);
}

// The tenths option is used at both ends of its range, 100 and 0, so a run holds one duration form
// throughout and each line can be checked without counting.
TEST(GeneratedDurations, BothFormsAppearAsAsked) {
    for (const auto& [options, tenths] : {std::pair{"tenths=100", true}, std::pair{"tenths=0", false}}) {
        for (const std::string& line : Generate(options, 200)) {
            SCOPED_TRACE(line);
            EXPECT_EQ(line[13] == ' ', tenths);
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[12])));
        }
    }
    bool longCall = false;
    for (const std::string& line : Generate("seed=3", 500)) {
        longCall = longCall || ColumnNumber(line, 9, 1) > 0;
    }
    EXPECT_TRUE(longCall) << "some calls last over an hour";
}

TEST(GeneratedDates, FollowTheExchangeClockAcrossTheYearEnd) {
    const auto lines = Generate("start=2024-12-31T23:50,edge-dates=0,wrong-date=0", 60);
    // Below any real minute, so the first line passes the order check.
    int previous = -1;
    bool newYear = false;
    for (const std::string& line : lines) {
        const ReadRecord record = ReadColumns(line);
        ASSERT_FALSE(ImpossibleDate(record)) << line;
        const bool january = record.month == 1;
        // Puts both days on one scale: 31 December 23:50 is 1430, and 1 January 00:05 is 1440 + 5
        // = 1445. The day itself is not counted, so this works while the run stays within these
        // two days; a higher count of lines may need a longer scale.
        const int minuteOfSpan = (january ? 24 * 60 : 0) + record.hour * 60 + record.minute;
        EXPECT_GE(minuteOfSpan, previous) << line;
        previous = minuteOfSpan;
        newYear = newYear || (january && record.day == 1);
    }
    EXPECT_TRUE(newYear);
    EXPECT_EQ(ReadColumns(lines.front()).month, 12);
}

TEST(GeneratedDates, EdgeDatesSitAtMonthEndsAndLeapDaysOnlyInLeapYears) {
    for (const auto& [start, leap] : {std::pair{"2024-06-10T12:00", true}, std::pair{"2023-06-10T12:00", false}}) {
        const auto lines = Generate(std::string("edge-dates=100,wrong-date=0,start=") + start, 300);
        bool leapDay = false;
        for (const std::string& line : lines) {
            const ReadRecord record = ReadColumns(line);
            SCOPED_TRACE(line);
            // The year matters for February alone. Both starts are in June, so the last February
            // before them belongs to the start's own year: 29 days for 2024, 28 for 2023.
            const bool monthEnd = record.day == MonthLength(leap ? 2024 : 2023, record.month) && record.hour == 23;
            const bool monthStart = record.day == 1 && record.hour == 0;
            const bool february29 = record.month == 2 && record.day == 29;
            EXPECT_TRUE(monthEnd || monthStart || february29);
            leapDay = leapDay || february29;
        }
        // Works both ways: the leap year must produce 29 February at least once in 300 lines, and
        // the other year must not produce it at all.
        EXPECT_EQ(leapDay, leap);
    }
}

// A line's end as minutes since year 0, dated by the year rule a driver
// applies on `reader`: a month later than the reader's is last year's.
int64_t EndMinutesReadAt(const ReadRecord& record, const pbxsim::CalendarMoment& reader) {
    // Read in January 2027, a line from month 12 belongs to 2026. A line from the reader's own
    // month gets the reader's year even if its day is still to come, and so ends up after the
    // reader.
    const int year = record.month > reader.month ? reader.year - 1 : reader.year;
    int64_t days = 0;
    for (int y = 0; y < year; ++y) {
        days += (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
    }
    for (int m = 1; m < record.month; ++m) {
        days += MonthLength(year, m);
    }
    // The current day is not over yet, so only the days before it are added; the hours and minutes
    // follow separately.
    days += record.day - 1;
    return (days * 24 + record.hour) * 60 + record.minute;
}

// The moment serves as its own reader. Its month equals the record's, so its year is kept and the
// result is on the same scale as that of EndMinutesReadAt.
int64_t MinutesOf(const pbxsim::CalendarMoment& moment) {
    ReadRecord record{};
    record.month = moment.month;
    record.day = moment.day;
    record.hour = moment.hour;
    record.minute = moment.minute;
    return EndMinutesReadAt(record, moment);
}

pbxsim::CalendarMoment Moment(int year, int month, int day, int hour, int minute) {
    pbxsim::CalendarMoment moment;
    moment.year = year;
    moment.month = month;
    moment.day = day;
    moment.hour = hour;
    moment.minute = minute;
    return moment;
}

// Writes the form that the start= option takes, so the same text serves as an option value and as
// a trace label.
std::string Shown(const pbxsim::CalendarMoment& moment) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", moment.year, moment.month, moment.day, moment.hour,
                  moment.minute);
    return text;
}

TEST(GeneratedDates, EdgeDatesNeverLieAfterTheClockAndReadBackToTheirYear) {
    // With every call at an edge the clock stands still at its start.
    const pbxsim::CalendarMoment starts[] = {
        Moment(2026, 12, 23, 17, 39), Moment(2027, 1, 1, 0, 5),    Moment(2026, 2, 10, 12, 0),
        Moment(2024, 3, 1, 0, 30),    Moment(2026, 6, 30, 23, 55), Moment(2025, 1, 31, 23, 59),
    };
    // The starts lie close to places where a date can slip: just after a new year, just after a
    // leap day, in the last minutes of a month, and in the middle of February with its end still
    // ahead.
    for (const pbxsim::CalendarMoment& start : starts) {
        SCOPED_TRACE(Shown(start));
        std::set<std::string> kinds;
        for (const std::string& line : Generate("edge-dates=100,wrong-date=0,start=" + Shown(start), 400)) {
            const ReadRecord record = ReadColumns(line);
            ASSERT_FALSE(ImpossibleDate(record)) << line;
            const int64_t end = EndMinutesReadAt(record, start);
            // This bound catches an edge placed too late. With a start of 10 February 2026, a line
            // for 28 February would be read as 2026 and lie after the clock. An edge in the very
            // minute of the clock is allowed.
            EXPECT_LE(end, MinutesOf(start)) << line.substr(0, 8);
            EXPECT_GT(end, MinutesOf(start) - 366 * 24 * 60) << line.substr(0, 8);
            // 29 February falls under "end of a month" here, as does each day other than the
            // first.
            kinds.insert(record.day == 1 ? "start of a month" : "end of a month");
        }
        EXPECT_EQ(kinds.size(), 2u);
    }
}

TEST(GeneratedDates, WithoutAStartTheCallsEndInTheRecentPastOfTheCallersClock) {
    const pbxsim::CalendarMoment now = Moment(2026, 12, 23, 17, 39);
    for (const int64_t count : {1, 15, 200}) {
        pbxsim::SimulatorOptions options;
        std::string error;
        // Wrong dates are switched off because EndMinutesReadAt looks up month lengths and needs a
        // real month. The simulator is built step by step, since the clock has to be moved between
        // parsing the options and creating it.
        ASSERT_TRUE(pbxsim::ParseOptions("rate=0,wrong-date=0,count=" + std::to_string(count), options, error));
        pbxsim::PlaceClockInRecentPast(options, now);
        // Four minutes for each line and one more: 15 lines start 61 minutes back, at 16:38 for a
        // clock of 17:39.
        EXPECT_EQ(MinutesOf(options.start), MinutesOf(now) - 4 * count - 1) << Shown(options.start);
        simtest::SimulatorHandle simulator(pbxsim::CreateSimulator(options, error));
        ASSERT_NE(simulator, nullptr) << error;
        const std::vector<std::string> lines = SplitLines(TakeAll(*simulator, 0));
        ASSERT_EQ(lines.size(), static_cast<size_t>(count));
        for (const std::string& line : lines) {
            const int64_t end = EndMinutesReadAt(ReadColumns(line), now);
            // Strictly earlier, unlike the edge date test above, where a line may end in the
            // minute of the clock.
            EXPECT_LT(end, MinutesOf(now)) << count << " lines: " << line.substr(0, 8);
            EXPECT_GT(end, MinutesOf(now) - 366 * 24 * 60) << line.substr(0, 8);
        }
    }

    // Default options carry no count, so there is no run length to reckon back from and the fixed
    // week applies.
    pbxsim::SimulatorOptions endless;
    pbxsim::PlaceClockInRecentPast(endless, now);
    EXPECT_EQ(Shown(endless.start), "2026-12-16T17:39") << "an endless run starts a week back";

    pbxsim::SimulatorOptions given;
    std::string error;
    ASSERT_TRUE(pbxsim::ParseOptions("start=2024-12-31T23:00", given, error)) << error;
    pbxsim::PlaceClockInRecentPast(given, now);
    EXPECT_EQ(Shown(given.start), "2024-12-31T23:00") << "a given start is kept";
    EXPECT_FALSE(given.latestEnd.has_value());
}

TEST(GeneratedLines, SameSeedSameBytesOtherSeedOtherBytes) {
    // Control bytes, noise and short lines are switched on so that the comparison covers the
    // faults as well: they too must follow from the seed alone.
    const auto first = MakeSimulator("seed=42,rate=0,count=50,control=3,noise=4,short=5");
    const auto second = MakeSimulator("seed=42,rate=0,count=50,control=3,noise=4,short=5");
    const auto other = MakeSimulator("seed=43,rate=0,count=50,control=3,noise=4,short=5");
    const std::string bytes = TakeAll(*first, 0);
    EXPECT_EQ(bytes, TakeAll(*second, 0));
    EXPECT_NE(bytes, TakeAll(*other, 0));
}

TEST(GeneratedLines, FaultsDoNotChangeTheRecordsThemselves) {
    const auto clean = Generate("seed=5", 40);
    const auto framed = MakeSimulator("seed=5,rate=0,count=40,frame=split,short=3");
    std::vector<std::string> full;
    for (const std::string& line : SplitLines(simtest::GoodFrameText(simtest::ReadFrames(TakeAll(*framed, 0))))) {
        // Drops the cut lines that short=3 puts in. Generated records have at least 103 characters
        // and the cut copies fewer than 64, so the length tells them apart. The rest must match
        // the clean run to the last sequence number, which shows that faults use up neither
        // records nor numbers.
        if (line.size() >= 64) {
            full.push_back(line);
        }
    }
    EXPECT_EQ(full, clean);
}

}  // namespace
