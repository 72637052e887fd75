// The driver's dates and the local clock as "YYYY-MM-DD HH:MM:SS": the same
// text printf's "%04d-%02d-%02d %02d:%02d:%02d" makes of the parts, at the
// ends of the range too.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/text/date_text.h"
#include "platform/pbxrt.h"

namespace {

using pbxhost::FormatDateTime;
using pbxhost::FormatLocalTime;

std::string PrintfForm(int year, int month, int day, int hour, int minute, int second) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return text;
}

TEST(DateText, DriverDatesReadBackToTheSecondWithinTheYearsOfTheFormat) {
    struct Case {
        DateTime value;
        const char* text;  // null: not a date the format can show
    };
    const Case cases[] = {
        {{0.0, DATETIME_VALID}, "1899-12-30 00:00:00"},
        {{45657.0 + (23 * 3600 + 38) / 86400.0, DATETIME_VALID}, "2024-12-31 23:00:38"},
        {{45657.0 + 86399.6 / 86400.0, DATETIME_VALID}, "2025-01-01 00:00:00"},
        {{-1.25, DATETIME_VALID}, "1899-12-29 06:00:00"},
        {{45351.0 + 0.5, DATETIME_VALID}, "2024-02-29 12:00:00"},
        {{-657434.0, DATETIME_VALID}, "0100-01-01 00:00:00"},
        {{2958465.0 + 86399.0 / 86400.0, DATETIME_VALID}, "9999-12-31 23:59:59"},
        {{2958466.0, DATETIME_VALID}, nullptr},
        {{-657435.0, DATETIME_VALID}, nullptr},
        {{45657.0, DATETIME_INVALID}, nullptr},
        {{45657.0, DATETIME_NULL}, nullptr},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.value.Days);
        std::string text = "untouched";
        EXPECT_EQ(FormatDateTime(item.value, text), item.text != nullptr);
        EXPECT_EQ(text, item.text != nullptr ? item.text : "untouched");
    }
}

pbxrt::LocalTime g_clock{};

pbxrt::LocalTime FixedClock(void*) { return g_clock; }

// The clock's parts come from the system; whatever they are, the text is
// printf's, including years of fewer or more than four digits.
TEST(DateText, LocalTimeIsPrintfsTextOfTheClocksParts) {
    const pbxrt::LocalTime readings[] = {
        {2025, 1, 2, 3, 4, 5},       {1999, 12, 31, 23, 59, 59},
        {2000, 2, 29, 0, 0, 0},      {999, 1, 1, 1, 1, 1},
        {5, 10, 10, 10, 10, 10},     {0, 1, 1, 0, 0, 0},
        {10000, 6, 6, 6, 6, 6},      {-5, 1, 1, 0, 0, 0},
        {2147483647, 1, 1, 0, 0, 0}, {-2147483647 - 1, 1, 1, 0, 0, 0},
    };
    pbxrt::PlatformSeam seam{};
    seam.currentLocalTime = FixedClock;
    pbxrt::InstallPlatformSeam(&seam);
    std::string text(100, 'x');  // longer than any result: nothing of it may stay
    for (const pbxrt::LocalTime& reading : readings) {
        SCOPED_TRACE(reading.year);
        g_clock = reading;
        FormatLocalTime(text);
        EXPECT_EQ(text,
                  PrintfForm(reading.year, reading.month, reading.day, reading.hour, reading.minute, reading.second));
    }
    EXPECT_EQ(pbxhost::LocalTimeText(), text);
    pbxrt::InstallPlatformSeam(nullptr);
}

}  // namespace
