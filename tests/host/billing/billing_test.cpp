// Money and the tariff: amounts read from text into exact minor units and
// written back, sums that stay exact where binary floating point drifts,
// the longest matching prefix, started minutes, and calls nothing prices.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "host/billing/money.h"
#include "host/billing/tariff.h"

namespace {

using namespace pbxhost;

// An amount with more decimals than the currency has is refused, not rounded: "0.125" is 125 with
// three decimals and an error with two. The whole part may reach 1000000000 and no further, and 6
// decimals are accepted where 7 are not.
TEST(Money, AmountsAreReadExactlyOrRefused) {
    struct Case {
        const char* text;
        int decimals;
        int64_t minor;  // -1: refused
    };
    const Case cases[] = {
        {"0.25", 2, 25},
        {"12", 2, 1200},
        {"12.5", 2, 1250},
        {"0.125", 3, 125},
        {"7", 0, 7},
        {"0.10", 2, 10},
        {"000.01", 2, 1},
        {"1000000000", 2, 100000000000},
        {"0.999999", 6, 999999},
        {"0.125", 2, -1},
        {"1.5", 0, -1},
        {"-1", 2, -1},
        {"+1", 2, -1},
        {"1e2", 2, -1},
        {" 1", 2, -1},
        {"1 ", 2, -1},
        {"", 2, -1},
        {".5", 2, -1},
        {"5.", 2, -1},
        {"1,50", 2, -1},
        {"1.2.3", 2, -1},
        {"1000000001", 2, -1},
        {"99999999999999999999", 2, -1},
        {"1", 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " with " + std::to_string(c.decimals) + " decimals");
        int64_t minor = -1;
        std::string error;
        const bool read = ParseAmount(c.text, c.decimals, minor, error);
        // A refused case carries -1, so the sign of the expected value alone says whether the read
        // should succeed.
        EXPECT_EQ(read, c.minor >= 0) << error;
        if (read) {
            EXPECT_EQ(minor, c.minor);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(Money, AmountsAreWrittenWithTheCurrencysDecimals) {
    struct Case {
        int64_t minor;
        int decimals;
        const char* text;
    };
    // For -5 the whole part is zero, so the sign cannot come from it and must be written
    // separately. The smallest int64_t has no positive counterpart in 64 bits, so plainly negating
    // it before formatting would overflow.
    const Case cases[] = {
        {1250, 2, "12.50"},
        {5, 2, "0.05"},
        {0, 2, "0.00"},
        {-5, 2, "-0.05"},
        {7, 0, "7"},
        {125, 3, "0.125"},
        {1, 6, "0.000001"},
        {100000000000, 2, "1000000000.00"},
        {std::numeric_limits<int64_t>::min(), 2, "-92233720368547758.08"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatAmount(c.minor, c.decimals), c.text);
    }
}

TEST(Money, SumsAreExactWhereBinaryFloatingPointDrifts) {
    // Ten calls of 0.10 and a million of 0.01, where a sum of doubles would
    // end at 0.9999999999999999 and 10000.000000171856.
    int64_t price = 0;
    std::string error;
    ASSERT_TRUE(ParseAmount("0.10", 2, price, error)) << error;
    int64_t sum = 0;
    for (int call = 0; call < 10; ++call) {
        // The sum is both an input and the place for the result, so AddAmounts has to work when
        // the two are the same variable.
        ASSERT_TRUE(AddAmounts(sum, price, sum));
    }
    EXPECT_EQ(FormatAmount(sum, 2), "1.00");
    ASSERT_TRUE(ParseAmount("0.01", 2, price, error)) << error;
    sum = 0;
    for (int call = 0; call < 1000000; ++call) {
        ASSERT_TRUE(AddAmounts(sum, price, sum));
    }
    EXPECT_EQ(FormatAmount(sum, 2), "10000.00");

    // One below the largest value, so adding 2 passes the limit by exactly one.
    int64_t big = std::numeric_limits<int64_t>::max() - 1;
    EXPECT_FALSE(AddAmounts(big, 2, sum)) << "an overflow is refused, not wrapped";
    EXPECT_FALSE(MultiplyAmount(big, 2, sum));
    int64_t rescaled = 0;
    ASSERT_TRUE(RescaleAmount(1250, 2, 3, rescaled));
    EXPECT_EQ(rescaled, 12500);
    // 1250 with three decimals is 1.250 and would fit two decimals as 125, yet it is refused:
    // going to fewer decimals fails even when the dropped digit is zero.
    EXPECT_FALSE(RescaleAmount(1250, 3, 2, rescaled)) << "decimals are never dropped";
    EXPECT_FALSE(RescaleAmount(big, 2, 3, rescaled));
}

// Each prefix has its set-up price and then its price per started minute, in minor units: "0"
// costs 0.10 plus 0.20 a minute. The pulse price of 12 applies to numbers that no prefix matches.
Tariff ExampleTariff() {
    Tariff tariff;
    tariff.currency = "EUR";
    tariff.decimals = 2;
    tariff.pulsePrice = 12;
    tariff.prefixes = {{"0", 10, 20}, {"00", 50, 120}, {"0038", 30, 60}, {"112", 0, 0}};
    return tariff;
}

// For 125 seconds to "0049301234" the prefix "00" applies and three minutes have started, so the
// cost is 50 + 3 * 120 = 410. A negative duration is reported as such whether a prefix matches or
// the pulses would have set the price.
TEST(Tariff, LongestPrefixWinsAndEveryStartedMinuteCounts) {
    const Tariff tariff = ExampleTariff();
    struct Case {
        const char* called;
        int64_t durationS;
        int64_t pulses;
        Pricing pricing;
        int64_t minor;
    };
    const Case cases[] = {
        {"0038512345", 60, 9, Pricing::Priced, 30 + 60},      // "0038" beats "00" and "0"
        {"0038512345", 61, 9, Pricing::Priced, 30 + 2 * 60},  // a second into the next minute
        {"0049301234", 125, 9, Pricing::Priced, 50 + 3 * 120},
        {"0915550000", 59, 9, Pricing::Priced, 10 + 20},
        {"0915550000", 0, 9, Pricing::Priced, 10},     // no minute started: the set-up alone
        {"112", 300, 0, Pricing::Priced, 0},           // priced, and free
        {"6123456", 300, 7, Pricing::Priced, 7 * 12},  // no prefix: by its pulses
        {"6123456", 300, 0, Pricing::Priced, 0},
        {"6123456", 300, -1, Pricing::Unpriced, 0},  // pulses cannot be negative
        {"0038512345", -60, 9, Pricing::NegativeDuration, 0},
        {"6123456", -1, 7, Pricing::NegativeDuration, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.called) + ", " + std::to_string(c.durationS) + " s");
        const CallCost cost = PriceCall(tariff, c.called, c.durationS, c.pulses);
        EXPECT_EQ(cost.pricing, c.pricing);
        // Calls without a price are expected to have a cost of 0, the same as free ones, so
        // callers must look at pricing to tell them apart.
        EXPECT_EQ(cost.minor, c.minor);
    }
    ASSERT_NE(MatchPrefix(tariff, "00385"), nullptr);
    EXPECT_EQ(MatchPrefix(tariff, "00385")->prefix, "0038");
    EXPECT_EQ(MatchPrefix(tariff, "6"), nullptr);
    EXPECT_EQ(MatchPrefix(tariff, ""), nullptr);
}

TEST(Tariff, CallsNothingPricesAreUnpricedNotFree) {
    Tariff prefixesOnly = ExampleTariff();
    // Without a pulse price the 7 pulses are worth nothing, and a number outside the prefixes can
    // no longer be priced. Numbers with a matching prefix are not affected.
    prefixesOnly.pulsePrice.reset();
    EXPECT_EQ(PriceCall(prefixesOnly, "6123456", 300, 7).pricing, Pricing::Unpriced);
    EXPECT_EQ(PriceCall(prefixesOnly, "0915550000", 300, 7).pricing, Pricing::Priced);
    const Tariff none;
    EXPECT_EQ(PriceCall(none, "0915550000", 300, 7).pricing, Pricing::Unpriced);
    Tariff huge = ExampleTariff();
    // Two minutes would still fit, at one below the largest value; the 180 seconds below start
    // three and overflow. The tariff still has a pulse price and the call has 7 pulses, but a
    // matched prefix that overflows does not fall back to them.
    huge.prefixes = {{"0", 0, std::numeric_limits<int64_t>::max() / 2}};
    EXPECT_EQ(PriceCall(huge, "0915550000", 180, 7).pricing, Pricing::Unpriced) << "a cost past 64 bits has no price";
}

}  // namespace
