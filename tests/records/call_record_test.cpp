// Call record lines: columns, trimming, numbers, the year rule, start times,
// classification, messages and delivery.
#include "tests/driver/fake_host.h"

#include "core/module_state.h"
#include "records/call_record_format.h"
#include "records/call_record_interpreter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace pbxtest {
namespace {

// A record line with fields placed at their columns; blanks elsewhere.
struct LineFields {
    std::string end = "03101430";       // MMDDhhmm at 0
    std::string duration = "00045";     // h mm ss at 9
    std::string pulses = "  12";        // at 15
    std::string callType = "M ";        // at 20
    std::string called = "0912345678";  // at 34
    std::string calling = "201";        // at 55
    std::string trunk = "5";            // at 99; empty: the line ends at 66
};

// Starts from blanks and overwrites them in place, so a field moves no other. With a trunk the
// line is 103 characters long, up to the cut position behind columns 99 to 101; without one it
// ends at 66. A text wider than its columns runs into the next ones, as the pulses "12345" do on
// purpose.
std::string BuildLine(const LineFields& fields) {
    std::string line(fields.trunk.empty() ? 66 : 103, ' ');
    auto place = [&](size_t at, const std::string& text) { line.replace(at, text.size(), text); };
    place(0, fields.end);
    place(9, fields.duration);
    place(15, fields.pulses);
    place(20, fields.callType);
    place(34, fields.called);
    place(55, fields.calling);
    if (!fields.trunk.empty()) place(99, fields.trunk);
    return line;
}

// The buffer as the assembler leaves it: the text and zeros to 116.
struct Buffer {
    pbxdrv::RecordLine bytes{};
    explicit Buffer(const std::string& text) {
        std::memcpy(bytes.data(), text.data(), std::min(text.size(), size_t{112}));
    }
};

// The caller supplies the buffer so that it outlives the returned fields, whether they point into
// it or not. Assigning a new Buffer clears what an earlier line left.
pbxdrv::CallRecordFields Cut(const std::string& text, Buffer& buffer) {
    buffer = Buffer(text);
    pbxdrv::CallRecordFields fields{};
    pbxdrv::CutCallRecord(buffer.bytes, fields);
    return fields;
}

// At the ends, bytes up to the blank and from 0x80 on go; 0x7f and whatever lies inside the field
// stay. The field is changed in place and may become empty.
TEST(TrimField, TrimsControlBlankAndHighBytesAtBothEndsOnly) {
    struct Case {
        std::string field;
        std::string trimmed;
    };
    // Some literals are split because a hex escape takes in all hex digits after it: "\x8012"
    // would be one escape, not a byte and two digits.
    const Case cases[] = {
        {"  ", ""},
        {" M", "M"},
        {"m ", "m"},
        {"\x80"
         "12\xff",
         "12"},
        {"1\x80"
         "2",
         "1\x80"
         "2"},
        {"a b", "a b"},
        {"\x01\x20\x7f\x21", "\x7f\x21"},
        {"", ""},
        {"    x    ", "x"},
    };
    for (const Case& c : cases) {
        char field[32] = {};
        c.field.copy(field, sizeof field - 1);
        pbxdrv::TrimField(field);
        EXPECT_EQ(std::string(field), c.trimmed) << Escape(c.field);
    }
}

// One digit of hours, two of minutes, two of seconds. A seconds field with a digit and then a
// blank counts tenths of a minute: in "0023 " the 3 becomes 3 times 6, or 18 seconds, whereas the
// " 5" in "002 5" is 5 seconds. A letter reads as 0, and 75 minutes stay 75 without a carry into
// the hours.
TEST(CallRecordFormat, DurationRule) {
    struct Case {
        std::string columns;  // positions 9 to 13
        int hours, minutes, seconds;
    };
    const Case cases[] = {
        {"10230", 1, 2, 30}, {"0023 ", 0, 2, 18}, {"002 5", 0, 2, 5},
        {"002  ", 0, 2, 0},  {"  5 9", 0, 5, 9},  {"x7545", 0, 75, 45},
    };
    for (const Case& c : cases) {
        LineFields fields;
        fields.duration = c.columns;
        Buffer buffer("");
        pbxdrv::CallRecordFields cut = Cut(BuildLine(fields), buffer);
        EXPECT_EQ(cut.durationHours, c.hours) << c.columns;
        EXPECT_EQ(cut.durationMinutes, c.minutes) << c.columns;
        EXPECT_EQ(cut.durationSeconds, c.seconds) << c.columns;
    }
}

TEST(CallRecordFormat, NumbersReadOnlyTheirOwnColumns) {
    struct Case {
        std::string pulses;  // positions 15 to 19 (19 is a cut position)
        int value;
    };
    // "12345" gives 1234 because its fifth digit falls on the cut position 19. In the last case
    // the high byte in front is trimmed, and reading stops at the one behind the 1, so the 2 is
    // not reached.
    const Case cases[] = {{"    ", 0},
                          {"abcd", 0},
                          {"-1  ", -1},
                          {"7   ", 7},
                          {"   7", 7},
                          {"12345", 1234},
                          {"\x80"
                           "1\x80"
                           "2",
                           1}};
    for (const Case& c : cases) {
        LineFields fields;
        fields.pulses = c.pulses;
        Buffer buffer("");
        EXPECT_EQ(Cut(BuildLine(fields), buffer).pulses, c.value) << Escape(c.pulses);
    }
    LineFields fields;
    // Seven characters leave column 7 blank. A lone minute digit is taken as it stands, 5, unlike
    // the lone first digit of the seconds in a duration.
    fields.end = "1231235";  // minute "5 " then the cut position
    Buffer buffer("");
    pbxdrv::CallRecordFields cut = Cut(BuildLine(fields) + "", buffer);
    EXPECT_EQ(cut.endMonth, 12);
    EXPECT_EQ(cut.endDay, 31);
    EXPECT_EQ(cut.endHour, 23);
    EXPECT_EQ(cut.endMinute, 5);
}

TEST(CallRecordFormat, TrunkByLineLength) {
    struct Case {
        size_t length;
        std::string trunk;
        int number;
    };
    // Column 99 is the first of the trunk, so 99 characters end just before it and 100 hold one
    // digit. At 112 the three digits are followed by a blank on cut position 102 and filler from
    // 103 on, none of which may enter the number.
    const Case cases[] = {{65, "", 0}, {99, "", 0}, {100, "4", 4}, {101, "45", 45}, {112, "456", 456}};
    for (const Case& c : cases) {
        std::string text = BuildLine(LineFields{});
        text.replace(99, 4, "456 ");
        text.resize(c.length, 'z');
        Buffer buffer("");
        pbxdrv::CallRecordFields cut = Cut(text, buffer);
        EXPECT_STREQ(cut.trunk, c.trunk.c_str()) << c.length;
        EXPECT_EQ(cut.trunkNumber, c.number) << c.length;
    }
    // The space appended to a 64-character line is trimmed off the calling number.
    std::string text = BuildLine(LineFields{}).substr(0, 64);
    // Nine digits fill columns 55 to 63; the blank added behind them is column 64, the tenth and
    // last of the calling number.
    text.replace(55, 9, "123456789");
    Buffer buffer("");
    EXPECT_STREQ(Cut(text + " ", buffer).callingNumber, "123456789");
}

TEST(CallRecordFormat, ALineWithoutABlankStillReadsEachFieldFromItsOwnColumns) {
    // Every column printed, the cut positions too: a field that runs into
    // its neighbour or loses its last column shows here.
    std::string text;
    text += "12312359";              // 0-7 end
    text += "9";                     // 8 cut
    text += "12345";                 // 9-13 duration
    text += "7";                     // 14 cut
    text += "1234";                  // 15-18 pulses
    text += "5";                     // 19 cut
    text += "MX";                    // 20-21 call type
    text += "Q";                     // 22 cut
    text += "AAAAAAAAAA";            // 23-32
    text += "B";                     // 33 cut
    text += "0123456789CDEFGHIJKL";  // 34-53 called number
    text += "N";                     // 54 cut
    text += "klmnopqrst";            // 55-64 calling number
    text += "u";                     // 65 cut
    text += std::string(15, 'v');    // 66-80
    text += "w";                     // 81 cut
    text += "xxxxxx";                // 82-87
    text += "y";                     // 88 cut
    text += "zzz";                   // 89-91
    text += "!";                     // 92 cut
    text += "~~";                    // 93-94
    text += "%";                     // 95 cut
    text += "&&";                    // 96-97
    text += "7";                     // 98 cut
    text += "321";                   // 99-101 trunk
    text += "8";                     // 102 cut
    text += "999999999";             // 103-111
    ASSERT_EQ(text.size(), 112u);
    Buffer buffer("");
    const pbxdrv::CallRecordFields cut = Cut(text, buffer);
    EXPECT_EQ(cut.endMonth, 12);
    EXPECT_EQ(cut.endDay, 31);
    EXPECT_EQ(cut.endHour, 23);
    EXPECT_EQ(cut.endMinute, 59);
    EXPECT_EQ(cut.durationHours, 1);
    EXPECT_EQ(cut.durationMinutes, 23);
    EXPECT_EQ(cut.durationSeconds, 45);
    EXPECT_EQ(cut.pulses, 1234);
    EXPECT_STREQ(cut.callType, "MX");
    EXPECT_STREQ(cut.calledNumber, "0123456789CDEFGHIJKL");
    EXPECT_STREQ(cut.callingNumber, "klmnopqrst");
    EXPECT_STREQ(cut.trunk, "321");
    // A 7 stands before the trunk and an 8 behind it; a field one column too wide would read 7321
    // or 3218.
    EXPECT_EQ(cut.trunkNumber, 321);
}

// ParseCallRecord through the fake host.
struct Parsed {
    std::vector<Event> logs;
    std::vector<Event> stores;
    std::string sequence;
};

// Gives the line to ParseCallRecord directly, without a scripted byte stream. Events from before
// are cleared first, so what is returned belongs to this record alone, and sequence keeps the
// order of log and store that the two lists lose.
Parsed Parse(FakeHost& host, const std::string& text) {
    pbxdrv::RecordModeState state = ModuleRecordModeState();
    state.line = Buffer(text).bytes;
    host.events.clear();
    pbxdrv::ParseCallRecord(host.context, state);
    return Parsed{host.EventsOf("Log"), host.EventsOf("StoreCallRecord"), host.Sequence()};
}

struct Moment {
    int year, month, day, hour, minute, second;
    bool operator==(const Moment&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Moment& m) {
    return out << m.year << '-' << m.month << '-' << m.day << ' ' << m.hour << ':' << m.minute << ':' << m.second;
}

Moment PartsOf(const DateTime& date) {
    pbxdrv::DateTimeParts parts{};
    EXPECT_TRUE(pbxdrv::ReadDateTimeParts(date, parts));
    return Moment{parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second};
}

TEST(CallRecordInterpreter, OutgoingCallIsReportedThenStored) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 15, 0, 0);
    Parsed parsed = Parse(host, BuildLine(LineFields{}));
    EXPECT_EQ(parsed.sequence, "Log|StoreCallRecord");
    ASSERT_EQ(parsed.logs.size(), 1u);
    // The literal breaks after \xe8 because the e that follows is a hex digit and would be taken
    // into the escape.
    EXPECT_EQ(parsed.logs[0].text,
              "Primljeno je - razgovor sa broja 201, pozvano 0912345678, trunk 5, impulsi 12, po\xe8"
              "etak 10.03.2025. 14:29");
    EXPECT_DOUBLE_EQ(parsed.logs[0].stamp.Days, pbxdrv::MakeDateTime(2025, 3, 10, 15, 0, 0).Days);
    ASSERT_EQ(parsed.stores.size(), 1u);
    const Event& store = parsed.stores[0];
    EXPECT_EQ(store.kind, 105);
    EXPECT_TRUE(store.distinctStartPointers);
    // Copied out: the records' doubles need not be 8-byte aligned.
    const double startDate = store.stamp.Days;
    const double startTime = store.startTime.Days;
    EXPECT_EQ(startDate, startTime);
    EXPECT_EQ(store.stamp.Status, DATETIME_VALID);
    EXPECT_EQ(PartsOf(store.stamp), (Moment{2025, 3, 10, 14, 29, 15}));
    EXPECT_EQ(pbxdrv::WholeSeconds(store.duration), 45);
    EXPECT_EQ(store.callingNumber, "201");
    EXPECT_EQ(store.text, "0912345678");
    EXPECT_EQ(store.number, 12);
    EXPECT_EQ(store.unused1, 0);
    EXPECT_EQ(store.unused2, 0);
}

// A record carries no year, so it is chosen from today's date: an end in a later month than the
// current one belongs to last year, while a later day in the same month stays in this one. On 10
// March 2025, 30 April becomes 2024 and 25 March stays 2025. The date is checked in the chosen
// year: 29 February is right on 15 January 2025, which leads to 2024, and wrong on 10 March 2025.
TEST(CallRecordInterpreter, YearRuleAndWrongDates) {
    struct Case {
        int year, month, day;  // today
        int expectedYear;      // 0: wrong date
        std::string end;       // MMDDhhmm
    };
    const Case cases[] = {
        {2025, 1, 3, 2024, "12311000"}, {2025, 3, 10, 2025, "03251000"}, {2025, 1, 15, 2024, "02291000"},
        {2025, 3, 10, 0, "02291000"},   {2025, 3, 10, 0, "00101000"},    {2025, 3, 10, 0, "13101000"},
        {2025, 3, 10, 0, "03001000"},   {2025, 3, 10, 0, "03321000"},    {2025, 3, 10, 0, "03102400"},
        {2025, 3, 10, 0, "03101060"},   {2024, 2, 29, 2024, "02291000"}, {2025, 3, 10, 2024, "04301000"},
        {2025, 3, 10, 0, "-1101000"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(c.year, c.month, c.day, 12, 0, 0);
        LineFields fields;
        fields.end = c.end;
        // Without a duration the start equals the end, so the year read from the stored stamp is
        // the one chosen for the end.
        fields.duration = "00000";
        Parsed parsed = Parse(host, BuildLine(fields));
        ASSERT_EQ(parsed.logs.size(), 1u) << c.end;
        if (c.expectedYear == 0) {
            // A wrong date is still logged, with the numbers and pulses but without trunk and
            // start, and no call is stored.
            EXPECT_EQ(parsed.logs[0].text,
                      "Primljeno je - Razgovor s pogre\x9anim datumom, sa broja 201, pozvano 0912345678, impulsi 12")
                << c.end;
            EXPECT_TRUE(parsed.stores.empty()) << c.end;
        } else {
            ASSERT_EQ(parsed.stores.size(), 1u) << c.end;
            EXPECT_EQ(PartsOf(parsed.stores[0].stamp).year, c.expectedYear) << c.end;
        }
    }
}

TEST(CallRecordInterpreter, StartIsEndMinusDuration) {
    struct Case {
        std::string end;
        std::string duration;
        Moment start;
        std::string printed;
    };
    // "01000" is ten minutes, which takes 00:05 on 1 March back to 23:55 on 28 February, 2025
    // being no leap year. The year is chosen for the end, before the subtraction, so one second
    // off midnight of 1 January 2025 lands in 2024. A blank duration counts as zero.
    const Case cases[] = {
        {"03010005", "01000", {2025, 2, 28, 23, 55, 0}, "28.02.2025. 23:55"},
        {"03101430", "00045", {2025, 3, 10, 14, 29, 15}, "10.03.2025. 14:29"},
        {"03101430", "0003 ", {2025, 3, 10, 14, 29, 42}, "10.03.2025. 14:29"},
        {"01010000", "00001", {2024, 12, 31, 23, 59, 59}, "31.12.2024. 23:59"},
        {"03101430", "     ", {2025, 3, 10, 14, 30, 0}, "10.03.2025. 14:30"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 3, 10, 18, 0, 0);
        LineFields fields;
        fields.end = c.end;
        fields.duration = c.duration;
        Parsed parsed = Parse(host, BuildLine(fields));
        ASSERT_EQ(parsed.stores.size(), 1u) << c.end;
        EXPECT_EQ(PartsOf(parsed.stores[0].stamp), c.start) << c.end << c.duration;
        EXPECT_EQ(PartsOf(parsed.stores[0].startTime), c.start) << c.end << c.duration;
        EXPECT_NE(parsed.logs[0].text.find(c.printed), std::string::npos) << parsed.logs[0].text;
    }
}

// The call type decides first: after trimming, anything but blank or a leading capital M is
// internal or incoming, whatever the trunk. After that the trunk is looked up in internalLineList
// by number, so "012" and "12" are the same line. What remains is outgoing, the one class that is
// stored.
TEST(CallRecordInterpreter, ClassificationByCallTypeAndTrunk) {
    const std::string internal =
        "Primljeno je - interni ili dolazni razgovor 201-0912345678, trunk %s, impulsi 12, po\xe8"
        "etak 10.03.2025. 14:29";
    const std::string between =
        "Primljeno je - interni razgovor izme\xf0u centrala  201-0912345678, trunk %s, impulsi 12, po\xe8"
        "etak 10.03.2025. 14:29";
    const std::string outgoing =
        "Primljeno je - razgovor sa broja 201, pozvano 0912345678, trunk %s, impulsi 12, po\xe8"
        "etak 10.03.2025. 14:29";
    struct Case {
        const char* name;
        std::string callType;
        std::string trunk;  // empty: a line of 66 characters without a trunk
        std::vector<std::string> internalLines;
        const std::string* message;
        bool stored;
    };
    // An entry such as "x12" has no leading number to match, and an entry of 0 must not meet the 0
    // that a missing trunk reads as.
    const Case cases[] = {
        {"blank type is outgoing", "  ", "5", {}, &outgoing, true},
        {"M is outgoing", "M ", "5", {}, &outgoing, true},
        {"M and more is outgoing", "MX", "5", {}, &outgoing, true},
        {"blank then M is outgoing", " M", "5", {}, &outgoing, true},
        {"lower m is internal or incoming", "m ", "5", {}, &internal, false},
        {"a digit is internal or incoming", "1 ", "5", {}, &internal, false},
        {"trunk on the list", "M ", "12", {"12"}, &between, false},
        {"trunk with a leading zero", "M ", "012", {"12"}, &between, false},
        {"entry with a leading zero", "M ", "12", {"012"}, &between, false},
        {"duplicates and other entries", "M ", "12", {"7", "12", "12"}, &between, false},
        {"entry without leading digits", "M ", "12", {"x12"}, &outgoing, true},
        {"entry of 0 never matches an empty trunk", "M ", "", {"0", "00"}, &outgoing, true},
        {"entry past the int range matches nothing", "M ", "999", {"99999999999"}, &outgoing, true},
        {"trunk not on the list", "M ", "13", {"12"}, &outgoing, true},
        {"incoming over an internal trunk is still incoming", "I ", "12", {"12"}, &internal, false},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.clock.Set(2025, 3, 10, 18, 0, 0);
        pbxdrv::Module().internalLineList = c.internalLines;
        LineFields fields;
        fields.callType = c.callType;
        fields.trunk = c.trunk;
        Parsed parsed = Parse(host, BuildLine(fields));
        char expected[512];
        // The message prints the trunk as it stood in the line, so "012" keeps its zero although
        // it is compared as 12.
        std::snprintf(expected, sizeof expected, c.message->c_str(), c.trunk.c_str());
        ASSERT_EQ(parsed.logs.size(), 1u) << c.name;
        EXPECT_EQ(parsed.logs[0].text, expected) << c.name;
        EXPECT_EQ(parsed.stores.size(), c.stored ? 1u : 0u) << c.name;
    }
}

TEST(CallRecordInterpreter, FieldsWithHighBytesAndTheLineThroughRun) {
    FakeHost host;
    host.clock.Set(2025, 3, 10, 18, 0, 0);
    LineFields fields;
    // High bytes at both ends are trimmed, while the 0x9a between the digits stays part of the
    // number.
    fields.calling =
        "\xe8"
        "20\x9a"
        "1\xff";
    fields.called =
        "  \x80"
        "0912 ";
    // The two blanks in front must be gone before the columns are cut, otherwise the month would
    // be read from blanks and the call rejected for its date.
    host.Script(Bytes("  " + BuildLine(fields) + "\r\n"));
    RunSelectedMode(host);
    std::vector<Event> stores = host.EventsOf("StoreCallRecord");
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].callingNumber,
              "20\x9a"
              "1");
    EXPECT_EQ(stores[0].text, "0912");
    // The stop request is asked about before the record and again after the store, not between the
    // message and the store.
    EXPECT_EQ(host.Sequence(), "Log|IsStopRequested|Log|Log|Log|StoreCallRecord|IsStopRequested");
}

}  // namespace
}  // namespace pbxtest
