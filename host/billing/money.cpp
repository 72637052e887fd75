/*
 * Converts between decimal text and whole minor units and does overflow-checked arithmetic on
 * them, using integers throughout. Functions that can fail return false and hand the result back
 * through a reference, so callers must check before using it.
 */
#include "host/billing/money.h"

namespace pbxhost {

namespace {

// The exponent must not exceed 18, as 10^19 no longer fits in int64_t; both callers check this
// first.
int64_t PowerOfTen(int exponent) {
    int64_t power = 1;
    for (int step = 0; step < exponent; ++step) {
        power *= 10;
    }
    return power;
}

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

}  // namespace

bool ParseAmount(std::string_view text, int decimals, int64_t& minor, std::string& error) {
    if (decimals < 0 || decimals > kMaxDecimals) {
        error = "the currency's decimals must lie between 0 and " + std::to_string(kMaxDecimals);
        return false;
    }
    const std::string shown = "'" + std::string(text) + "'";
    const size_t point = text.find('.');
    // Without a point, substr takes the whole text, since `point` is then npos.
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const bool digitsOnly = [&] {
        for (const char character : whole) {
            if (!IsDigit(character)) return false;
        }
        for (const char character : fraction) {
            if (!IsDigit(character)) return false;
        }
        return true;
    }();
    if (whole.empty() || !digitsOnly || (point != std::string_view::npos && fraction.empty())) {
        error = shown + " is not an amount like 12 or 0.25";
        return false;
    }
    if (fraction.size() > static_cast<size_t>(decimals)) {
        error = shown + " has more decimals than the currency's " + std::to_string(decimals);
        return false;
    }
    int64_t units = 0;
    for (const char character : whole) {
        units = units * 10 + (character - '0');
        // Checked after each digit, so a very long number is refused before it can overflow.
        if (units > kMaxWholeUnits) {
            error = shown + " is more than " + std::to_string(kMaxWholeUnits);
            return false;
        }
    }
    int64_t cents = 0;
    for (size_t place = 0; place < static_cast<size_t>(decimals); ++place) {
        // Missing places count as zeros: "12.5" with 3 decimals gives 500 here and 12500 in all.
        cents = cents * 10 + (place < fraction.size() ? fraction[place] - '0' : 0);
    }
    // At most 10^9 units times 10^6, plus 999999, which is far inside 64 bits.
    minor = units * PowerOfTen(decimals) + cents;
    return true;
}

std::string FormatAmount(int64_t minor, int decimals) {
    const bool negative = minor < 0;
    // The magnitude as an unsigned number, so that the smallest int64 prints too.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
    std::string digits = std::to_string(magnitude);
    const auto places = static_cast<size_t>(decimals < 0 ? 0 : decimals);
    if (digits.size() <= places) {
        // Pads until one digit stands before the point: -5 with 2 decimals goes from "5" to "005",
        // then "0.05", and finally "-0.05".
        digits.insert(0, places + 1 - digits.size(), '0');
    }
    if (places > 0) {
        digits.insert(digits.size() - places, ".");
    }
    return negative ? "-" + digits : digits;
}

bool AddAmounts(int64_t a, int64_t b, int64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

bool MultiplyAmount(int64_t amount, int64_t factor, int64_t& product) {
    return !__builtin_mul_overflow(amount, factor, &product);
}

bool RescaleAmount(int64_t minor, int fromDecimals, int toDecimals, int64_t& rescaled) {
    // Going to fewer decimals is refused because it could drop digits. From 2 to 4 decimals, 1250
    // becomes 125000.
    if (toDecimals < fromDecimals || toDecimals - fromDecimals > 18) {
        return false;
    }
    return MultiplyAmount(minor, PowerOfTen(toDecimals - fromDecimals), rescaled);
}

}  // namespace pbxhost
