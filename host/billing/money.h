// Money as whole minor units (cents, when the currency has two decimals):
// a 64-bit integer and the number of decimals it is counted in. Amounts
// are read from and written as decimal text, never through a binary
// floating-point number, so every sum is exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pbxhost {

// The most decimals a currency may have, and the largest amount accepted
// from a settings file (in whole units), so that a price times any count
// of minutes or pulses a call can have stays far inside 64 bits.
inline constexpr int kMaxDecimals = 6;
inline constexpr int64_t kMaxWholeUnits = 1000000000;  // 10^9

// Reads "12", "12.5" or "0.125" as minor units of a currency with
// `decimals` decimals ("12.5" with 2 decimals is 1250). Refuses a sign, an
// exponent, blanks, a lone point, more decimals than the currency has, and
// amounts of more than kMaxWholeUnits. False with a message.
bool ParseAmount(std::string_view text, int decimals, int64_t& minor, std::string& error);

// "12.50" for 1250 minor units with 2 decimals; "-0.05" for -5; "7" for 7
// with 0 decimals.
std::string FormatAmount(int64_t minor, int decimals);

// a + b and a * b; false when the result would not fit in 64 bits.
bool AddAmounts(int64_t a, int64_t b, int64_t& sum);
bool MultiplyAmount(int64_t amount, int64_t factor, int64_t& product);

// The same amount counted in `toDecimals` (at least `fromDecimals`)
// decimals; false when it would not fit.
bool RescaleAmount(int64_t minor, int fromDecimals, int toDecimals, int64_t& rescaled);

}  // namespace pbxhost
