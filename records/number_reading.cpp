/*
 * Both readers share one digit loop: a width bounds it for columns, while the largest size_t
 * leaves only the text itself to end it.
 */
#include "records/number_reading.h"

#include <climits>

namespace pbxdrv {
namespace {

int ReadBounded(const char* text, size_t width, bool* overflowed) {
    if (overflowed) *overflowed = false;
    size_t at = 0;
    while (at < width && text[at] != 0 && IsCWhiteSpace(text[at])) ++at;
    bool negative = false;
    if (at < width && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long long value = 0;
    bool saturated = false;
    for (; at < width && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (saturated) continue;
        value = value * 10 + (text[at] - '0');
        // The bound is one above INT_MAX so that "-2147483648" is still read exactly. Past it the
        // value stops growing, which keeps long long from overflowing however many digits follow.
        if (value > static_cast<long long>(INT_MAX) + 1) saturated = true;
    }
    if (negative) value = -value;
    if (saturated || value > INT_MAX || value < INT_MIN) {
        if (overflowed) *overflowed = true;
        return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

int ReadNumber(const char* text, bool* overflowed) { return ReadBounded(text, static_cast<size_t>(-1), overflowed); }

int ReadBoundedNumber(const char* text, size_t width) { return ReadBounded(text, width, nullptr); }

}  // namespace pbxdrv
