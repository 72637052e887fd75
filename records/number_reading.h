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
// ReadNumberInColumns for any text.
int ReadBoundedNumber(const char* text, size_t width);

// Reads at most `width` bytes of `text`, as if a zero stood behind them.
inline int ReadNumberInColumns(const char* text, size_t width) {
    // The columns of a call record mostly hold digits only: those are read at once.
    auto digit = [](char byte) { return byte >= '0' && byte <= '9'; };
    if (width == 2 && digit(text[0]) && digit(text[1])) return (text[0] - '0') * 10 + (text[1] - '0');
    if (width == 1 && digit(text[0])) return text[0] - '0';
    return ReadBoundedNumber(text, width);
}

}  // namespace pbxdrv
