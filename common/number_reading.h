// Numbers in text follow the C library's atoi rule: leading white space, an
// optional sign, decimal digits up to the first other character, 0 when
// there are none. Unlike atoi, a value past the int range saturates at its
// limit instead of being undefined.
#pragma once

#include <cstddef>

namespace pbxdrv {

// The C library's white space in the "C" locale: blank, tab, line feed,
// vertical tab, form feed, carriage return.
inline bool IsCWhiteSpace(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// Reads the zero-terminated `text`. `overflowed`, when given, tells whether
// the digits ran past the int range.
int ReadNumber(const char* text, bool* overflowed = nullptr);
// Reads at most `width` bytes of `text`, as if a zero stood behind them.
int ReadNumberInColumns(const char* text, size_t width);

}  // namespace pbxdrv
