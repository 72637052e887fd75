// Dates, spans and the message bytes.
#include "common/date_time.h"
#include "common/message_format.h"
#include "common/messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace pbxdrv {
namespace {

// Checks the date and span arithmetic, the exact bytes of the message texts, the two ways of
// formatting them and the reuse of a clock reading. Dates are counts of days with a status beside
// them, so the date tests go from calendar parts to a count and back. The formatting tests hold no
// expected texts for the messages: two helper templates run the same arguments through the code
// under test and through snprintf, then compare result and buffer. The clock test puts a settable
// local time behind the platform seam and removes it before returning.
TEST(DateTime, ValidityOnSetting) {
    struct Case {
        int year, month, day, hour, minute, second;
        bool valid;
    };
    // Century years separate the full leap rule from a plain division by four: 1900 has no 29
    // February, 2000 has one. Each time field is tried one past its last value, 24, 60 and 60,
    // beside the accepted 23:59:59.
    const Case cases[] = {
        {2024, 2, 29, 0, 0, 0, true},  {2025, 2, 29, 0, 0, 0, false}, {1900, 2, 29, 0, 0, 0, false},
        {2000, 2, 29, 0, 0, 0, true},  {2025, 4, 31, 0, 0, 0, false}, {2025, 12, 31, 23, 59, 59, true},
        {2025, 0, 1, 0, 0, 0, false},  {2025, 13, 1, 0, 0, 0, false}, {2025, 1, 0, 0, 0, 0, false},
        {2025, 1, 1, 24, 0, 0, false}, {2025, 1, 1, 0, 60, 0, false}, {2025, 1, 1, 0, 0, 60, false},
        {2025, 1, 1, -1, 0, 0, false}, {-1, 1, 1, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        DateTime date = MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(date.Status == DATETIME_VALID, c.valid)
            << c.year << '-' << c.month << '-' << c.day << ' ' << c.hour << ':' << c.minute << ':' << c.second;
    }
}

TEST(DateTime, DayCountsAndPartsRoundedToTheSecond) {
    EXPECT_DOUBLE_EQ(MakeDateTime(1899, 12, 30, 0, 0, 0).Days, 0.0);
    // Day 0 is 30 December 1899, so 1 January 1900 is day 2 and noon adds 0.5.
    EXPECT_DOUBLE_EQ(MakeDateTime(1900, 1, 1, 12, 0, 0).Days, 2.5);
    EXPECT_DOUBLE_EQ(MakeDateTime(2024, 1, 31, 0, 0, 0).Days, 45322.0);
    // Before the epoch the time of day stays a positive fraction.
    EXPECT_DOUBLE_EQ(MakeDateTime(1899, 12, 29, 6, 0, 0).Days, -1.25);

    DateTimeParts parts{};
    // Six tenths of a second past 23:59:59 round up to the next second, and the carry must run
    // through minute, hour, day and month into the year. Cutting the fraction off would leave 31
    // December 2024.
    DateTime almost{MakeDateTime(2024, 12, 31, 23, 59, 59).Days + 0.6 / 86400.0, DATETIME_VALID};
    ASSERT_TRUE(ReadDateTimeParts(almost, parts));
    EXPECT_EQ(parts.year, 2025);
    EXPECT_EQ(parts.month, 1);
    EXPECT_EQ(parts.day, 1);
    EXPECT_EQ(parts.hour, 0);
    EXPECT_EQ(parts.second, 0);
    // The whole part -1 gives 29 December and the fraction 0.25 is added as 6 hours, not taken
    // away, matching the count made above.
    ASSERT_TRUE(ReadDateTimeParts(DateTime{-1.25, DATETIME_VALID}, parts));
    EXPECT_EQ(parts.day, 29);
    EXPECT_EQ(parts.hour, 6);
    // The status decides, not the count: 0 days would be a proper date if it were marked valid.
    EXPECT_FALSE(ReadDateTimeParts(DateTime{0, DATETIME_INVALID}, parts));
}

TEST(DateTimeSpan, ArithmeticAndWholeSeconds) {
    DateTime end = MakeDateTime(2025, 3, 1, 0, 5, 0);
    // Ten minutes back from 00:05 crosses midnight and a month end, and 2025 has no leap day,
    // hence 28 February 23:55.
    DateTime start = SubtractSpan(end, MakeDateTimeSpan(0, 0, 10, 0));
    DateTimeParts parts{};
    ASSERT_TRUE(ReadDateTimeParts(start, parts));
    EXPECT_EQ(parts.day, 28);
    EXPECT_EQ(parts.hour, 23);
    EXPECT_EQ(parts.minute, 55);

    EXPECT_EQ(WholeSeconds(SubtractDates(end, start)), 600);
    // The half-second-in-days added before truncating toward zero tips an
    // exact negative count over to the next second toward zero.
    EXPECT_EQ(WholeSeconds(SubtractDates(start, end)), -599);
    // Minutes beyond 59 are carried into the span instead of making it invalid: 75 minutes count
    // as 4500 seconds.
    EXPECT_EQ(WholeSeconds(MakeDateTimeSpan(0, 1, 75, 30)), 3600 + 4500 + 30);
    // The amount added is 0.5 / 86400, about 0.0000058, and it is added to a count of seconds. So
    // 0.9999 stays below 1 and gives 0, while -600 becomes -599.9999942 and gives -599.
    EXPECT_EQ(WholeSeconds(DateTimeSpan{0.9999 / 86400.0, DATETIME_VALID}), 0);
    EXPECT_EQ(WholeSeconds(DateTimeSpan{-1.5 / 86400.0, DATETIME_VALID}), -1);
    EXPECT_EQ(SubtractSpan(DateTime{0, DATETIME_INVALID}, MakeDateTimeSpan(0, 0, 0, 1)).Status, DATETIME_INVALID);
}

TEST(Messages, AreTheWindows1250Bytes) {
    EXPECT_EQ(std::string(messages::kPacketTooShort.c_str()), "Primljeni su podaci premale du\x9eine");
    // The literal is split after the escape because a hex escape takes in every hex digit that
    // follows; the a of the next letters would otherwise become part of it.
    EXPECT_EQ(std::string(messages::kCommandsNotAccepted.c_str()),
              "Telefonska centrala ne prihva\xe6"
              "a komande");
    EXPECT_EQ(std::string(messages::kAwaitingAnswer.c_str()),
              "\xc8"
              "ekanje na odgovor Telefonske centrale");
    EXPECT_EQ(std::string(messages::kJobWillBeResent.c_str()),
              "Zahtjev \xe6"
              "e ponovo biti poslan");
    EXPECT_EQ(std::string(messages::kCategoryChanged.c_str()),
              "Promjena kategorije je izvr\x9a"
              "ena");
    // The first 55 bytes end just after the comma, so only the opening of this long text is
    // compared here.
    EXPECT_EQ(std::string(messages::kBetweenExchangesCall.c_str()).substr(0, 55),
              "Primljeno je - interni razgovor izme\xf0u centrala  %s-%s,");
    // The length counts the trailing space but not the terminator.
    EXPECT_EQ(messages::kInternalLinesSet.length, 31u);
}

// The call messages are checked as formatted, in the call record tests.
TEST(Messages, RecordModeTextsAreTheExactBytes) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {messages::kInternalLinesSet.c_str(), "Postavljene su interne linije: "},
        {messages::kPacketReceived.c_str(), "Primljen je paket podataka:"},
        {messages::kPacketTooShort.c_str(),
         "Primljeni su podaci premale du\x9e"
         "ine"},
        {messages::kPartialPacket.c_str(), "Primljen je dio paketa podataka:"},
        {messages::kTraceWriteFailed.c_str(), "Nije uspjelo zapisivanje u TRACE datoteku"},
    };
    // Both sides are strings, so the bytes are compared and not the pointers.
    for (const Case& c : cases) EXPECT_EQ(std::string(c.text), c.bytes);
}

// FormatText writes the messages' conversions itself and leaves the rest to
// vsnprintf; either way its text and its result must be snprintf's, also
// when the buffer is too small. The cases cut texts short and pass a null
// text on purpose, which the compiler's format checks would refuse.
#pragma GCC diagnostic push
#if !defined(__clang__)  // GCC's own warnings; clang has neither
#  pragma GCC diagnostic ignored "-Wformat-truncation"
#  pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
template <size_t Size, typename... Arguments>
void ExpectFormatsAsSnprintf(const char* format, Arguments... arguments) {
    // The extra byte lies beyond the size given to the formatter, so a write one past the end
    // shows up as a lost '#'. It also keeps the array legal when Size is 0.
    char mine[Size + 1];
    char theirs[Size + 1];
    std::memset(mine, '#', sizeof mine);
    std::memset(theirs, '#', sizeof theirs);
    int mineLength = FormatText(mine, Size, format, arguments...);
    int theirLength = std::snprintf(theirs, Size, format, arguments...);
    EXPECT_EQ(mineLength, theirLength) << format;
    // The whole arrays are compared, past any terminator, so a zero character written by %c does
    // not hide the text after it, and bytes that should stay untouched are checked too.
    EXPECT_EQ(std::string(mine, sizeof mine), std::string(theirs, sizeof theirs)) << format;
}

TEST(MessageFormat, WritesWhatSnprintfWrites) {
    const char* calling = "201";
    const char* called = "00385912345678";
    const char* trunk = "003";
    ExpectFormatsAsSnprintf<2048>(messages::kOutgoingCall.c_str(), calling, called, trunk, 86, 13, 1, 2026, 6, 41);
    ExpectFormatsAsSnprintf<2048>(messages::kInternalOrIncomingCall.c_str(), calling, called, "", 0, 1, 12, 999, 0, 0);
    ExpectFormatsAsSnprintf<2048>(messages::kBetweenExchangesCall.c_str(), calling, called, trunk, -3, 31, 12, 12345,
                                  23, 59);
    ExpectFormatsAsSnprintf<2048>(messages::kWrongDateCall.c_str(), calling, called, INT_MIN);
    ExpectFormatsAsSnprintf<2048>(messages::kJobGivenUp.c_str(), INT_MAX);
    ExpectFormatsAsSnprintf<2048>(messages::kUnknownCommand.c_str(), '\0', "201");
    // Widths are minimums and the sign counts towards them: the text is "[   ab|long|  x|%|%|
    // -42|-0042|0007|123]".
    ExpectFormatsAsSnprintf<64>("[%5s|%1s|%3c|%c|%%|%5d|%05d|%04d|%2d]", "ab", "long", 'x', '%', -42, -42, 7, 123);
    ExpectFormatsAsSnprintf<64>("%s and %s", static_cast<const char*>(nullptr), "");
    // Conversions no message uses go to vsnprintf.
    ExpectFormatsAsSnprintf<64>("%d %x %-4d| %.2s %u", 1, 255u, 5, "abc", 7u);
    // Cut to fit, still terminated, the full length answered.
    ExpectFormatsAsSnprintf<8>("%s-%04d", "abcdef", 2025);
    // With one byte there is room only for the terminator, yet the result is still 2. With size 0
    // not even that is written, and the result is 17.
    ExpectFormatsAsSnprintf<1>("%d", 12);
    ExpectFormatsAsSnprintf<0>("%s %d", "nothing written", 3);
}

// A message made with ToWindows1250Format is filled from the plan made
// while compiling, not from its text; the bytes and the result must still
// be snprintf's, however short the buffer cuts it.
template <size_t Size, typename... Arguments>
void ExpectFillsAsSnprintf(MessageFormat<std::type_identity_t<Arguments>...> format, Arguments... arguments) {
    // std::type_identity_t keeps the format out of deduction, so Arguments come from the values
    // alone and the message has to accept those types.
    char mine[Size];
    char theirs[Size];
    std::memset(mine, '#', sizeof mine);
    std::memset(theirs, '#', sizeof theirs);
    const int mineLength = FormatMessage(mine, format, arguments...);
    const int theirLength = std::snprintf(theirs, Size, format.c_str(), arguments...);
    EXPECT_EQ(mineLength, theirLength) << format.c_str() << " in " << Size;
    EXPECT_EQ(std::string(mine, sizeof mine), std::string(theirs, sizeof theirs)) << format.c_str() << " in " << Size;
}

template <size_t Size>
void ExpectEveryPlannedMessageFillsAsSnprintf() {
    const char* calling = "201";
    const char* called = "00385912345678";
    ExpectFillsAsSnprintf<Size>(messages::kOutgoingCall, calling, called, "003", 86, 13, 1, 2026, 6, 41);
    ExpectFillsAsSnprintf<Size>(messages::kInternalOrIncomingCall, calling, called, "", 0, 1, 12, 999, 0, 0);
    ExpectFillsAsSnprintf<Size>(messages::kBetweenExchangesCall, calling, called, "7", -3, 31, 12, 12345, -5, 59);
    ExpectFillsAsSnprintf<Size>(messages::kWrongDateCall, calling, called, INT_MIN);
    ExpectFillsAsSnprintf<Size>(messages::kJobGivenUp, INT_MAX);
    ExpectFillsAsSnprintf<Size>(messages::kUnknownCommand, '\0', "201");
    ExpectFillsAsSnprintf<Size>(messages::kAllowSent, static_cast<const char*>(nullptr));
    ExpectFillsAsSnprintf<Size>(messages::kBarSent, "");
}

TEST(MessageFormat, PlannedMessagesFillAsSnprintfAlsoWhenCut) {
    // Without this check the comparisons below could pass through the printf fallback and never
    // exercise a plan.
    for (const char* text : {messages::kOutgoingCall.c_str(), messages::kUnknownCommand.c_str()}) {
        EXPECT_TRUE(detail::PlanFormat(text).planned) << text;
    }
    ExpectEveryPlannedMessageFillsAsSnprintf<2048>();
    // Cut inside a number, a text, the text between them, and at once.
    ExpectEveryPlannedMessageFillsAsSnprintf<100>();
    ExpectEveryPlannedMessageFillsAsSnprintf<45>();
    ExpectEveryPlannedMessageFillsAsSnprintf<38>();
    ExpectEveryPlannedMessageFillsAsSnprintf<33>();
    ExpectEveryPlannedMessageFillsAsSnprintf<1>();
}

// Conversions no message uses, and texts longer than a plan holds, are left
// to printf's reading of the text.
TEST(MessageFormat, OnlyTheMessagesConversionsArePlanned) {
    struct Case {
        const char* format;
        bool planned;
    };
    // A zero flag is planned for %d but not for %s. The last case uses only a conversion that is
    // accepted elsewhere, so it is refused for how many there are.
    const Case cases[] = {
        {"%s and %c, %5d|%05d|%3s|%%|%2c", true},
        {"100%% sure", true},
        {"", true},
        {"%x", false},
        {"%-4d", false},
        {"%.2s", false},
        {"%05s", false},
        {"%u", false},
        {"%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::PlanFormat(c.format).planned, c.planned) << c.format;

    // constexpr makes the compiler run PlanFormat, so the build fails if it stops being usable in
    // a constant expression.
    constexpr detail::FormatPlan kPlan = detail::PlanFormat("[%%|%3c|%04d|%s]");
    // Values follow the order of the conversions, and %% takes none. The -7 fills %04d as -007,
    // sign included, which brings the whole text to 16 characters.
    const detail::FormatValue values[] = {detail::ValueOf('x'), detail::ValueOf(-7), detail::ValueOf("end")};
    char text[32];
    EXPECT_EQ(detail::FormatPlanned(text, sizeof text, "[%%|%3c|%04d|%s]", kPlan, values), 16);
    EXPECT_STREQ(text, "[%|  x|-007|end]");
}

// A clock read within one second keeps its date and parts; any other time,
// an invalid one too, is made afresh.
TEST(ClockReading, KeptWhileTheClockShowsTheSameSecond) {
    pbxrt::LocalTime now{2025, 3, 1, 0, 5, 7};
    pbxrt::PlatformSeam seam{};
    // The lambda captures nothing and reaches the time through user, so assigning to now moves the
    // clock.
    seam.user = &now;
    seam.currentLocalTime = [](void* user) { return *static_cast<pbxrt::LocalTime*>(user); };
    pbxrt::InstallPlatformSeam(&seam);
    // One reading serves all the steps, since what it holds from the step before is what decides
    // whether it is kept.
    ClockReading reading{};
    struct Step {
        pbxrt::LocalTime local;
        bool valid;
    };
    // Order matters: each time is repeated to meet a kept reading, valid or not. The move from
    // 2025 to 2024 changes the year alone, so comparing only the later fields would keep the
    // invalid date.
    const Step steps[] = {
        {{2025, 3, 1, 0, 5, 7}, true},   {{2025, 3, 1, 0, 5, 7}, true},   {{2025, 3, 1, 0, 5, 8}, true},
        {{2025, 2, 29, 0, 5, 8}, false}, {{2025, 2, 29, 0, 5, 8}, false}, {{2024, 2, 29, 0, 5, 8}, true},
        {{2024, 2, 29, 0, 5, 8}, true},
    };
    for (const Step& step : steps) {
        now = step.local;
        const ClockReading& read = ReadClock(reading);
        const DateTime expected = MakeDateTime(now.year, now.month, now.day, now.hour, now.minute, now.second);
        // Zeroed first, because on an invalid date the comparison below still covers every byte;
        // parts left in the reading from an earlier valid step would differ.
        DateTimeParts parts{};
        const bool valid = ReadDateTimeParts(expected, parts);
        EXPECT_EQ(read.partsValid, step.valid);
        EXPECT_EQ(valid, step.valid);
        EXPECT_EQ(read.date.Status, expected.Status);
        EXPECT_DOUBLE_EQ(read.date.Days, expected.Days);
        EXPECT_EQ(std::memcmp(&read.parts, &parts, sizeof parts), 0) << now.year << '-' << now.month << '-' << now.day;
    }
    // The seam points at the local now, so it must be withdrawn before the test returns. The loop
    // uses EXPECT and not ASSERT checks, so a failed one still leads here.
    pbxrt::InstallPlatformSeam(nullptr);
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace pbxdrv
