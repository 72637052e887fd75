// Numbers read from record columns and settings by the atoi rule.
#include "records/number_reading.h"

#include <gtest/gtest.h>

#include <climits>

namespace pbxdrv {
namespace {

TEST(NumberReading, FollowsTheAtoiRuleAndSaturates) {
    struct Case {
        const char* text;
        int value;
        bool overflowed;
    };
    const Case cases[] = {
        {"", 0, false},
        {"abc", 0, false},
        {"  \t42x", 42, false},
        {"-17", -17, false},
        {"+8", 8, false},
        {"- 1", 0, false},
        {"2147483647", INT_MAX, false},
        {"2147483648", INT_MAX, true},
        {"-2147483648", INT_MIN, false},
        {"-99999999999999999999", INT_MIN, true},
        {"007", 7, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so ReadNumber has to write it in both
        // outcomes; a call that left it untouched would fail below.
        bool overflowed = !c.overflowed;
        EXPECT_EQ(ReadNumber(c.text, &overflowed), c.value) << c.text;
        EXPECT_EQ(overflowed, c.overflowed) << c.text;
    }
    // Only the given number of columns counts: "1234" cut to two gives 12, and " 5" cut to one is
    // just a blank, so 0.
    EXPECT_EQ(ReadNumberInColumns("1234", 2), 12);
    EXPECT_EQ(ReadNumberInColumns(" 5", 1), 0);
}

}  // namespace
}  // namespace pbxdrv
