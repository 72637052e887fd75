// Messages with printf conversions, checked while compiling: every call
// that fills a message names it as a MessageFormat of the argument types it
// passes, and a message whose conversions do not take exactly those
// arguments, in that order, stops the build at that call. The texts are
// compile-time Windows-1250 arrays (messages.h), which the compiler's own
// format check cannot see through.
#pragma once

#include "common/windows1250.h"

#include <cstddef>
#include <type_traits>

namespace pbxdrv {

// Long enough for every message with the longest job fields that can be
// sent (1024 bytes of command); longer host texts are cut, never overrun.
inline constexpr size_t kMessageCapacity = 2048;

namespace detail {

// What one conversion takes from the arguments.
enum class FormatArgument { Int, Unsigned, Text, Unsupported };

// d, i and c take an int, u, o, x and X an unsigned int, s a text. Length
// modifiers, '*' and the other conversions are not used by any message and
// are refused rather than half-checked.
constexpr FormatArgument ArgumentOfConversion(char conversion) {
    switch (conversion) {
    case 'd':
    case 'i':
    case 'c':
        return FormatArgument::Int;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        return FormatArgument::Unsigned;
    case 's':
        return FormatArgument::Text;
    default:
        return FormatArgument::Unsupported;
    }
}

// What an argument of type T is once passed through "...": integers
// narrower than int arrive as int. A bool would too, but no message shows
// one as a number.
template <typename T>
constexpr FormatArgument ArgumentOfType() {
    using Plain = std::remove_cv_t<T>;
    constexpr bool kText = std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>;
    constexpr bool kNarrowInteger =
        std::is_integral_v<Plain> && !std::is_same_v<Plain, bool> && sizeof(Plain) < sizeof(int);
    if constexpr (kText)
        return FormatArgument::Text;
    else if constexpr (std::is_same_v<Plain, int> || kNarrowInteger)
        return FormatArgument::Int;
    else if constexpr (std::is_same_v<Plain, unsigned int>)
        return FormatArgument::Unsigned;
    else
        return FormatArgument::Unsupported;
}

constexpr bool IsFormatFlag(char byte) {
    return byte == '-' || byte == '+' || byte == ' ' || byte == '#' || byte == '0';
}
constexpr bool IsDigit(char byte) { return byte >= '0' && byte <= '9'; }

// Whether the conversions of `format` take exactly `Arguments`, in order.
template <typename... Arguments>
constexpr bool ConversionsMatch(const char* format) {
    constexpr size_t kCount = sizeof...(Arguments);
    const FormatArgument given[kCount + 1] = {ArgumentOfType<Arguments>()..., FormatArgument::Unsupported};
    size_t next = 0;
    for (size_t at = 0; format[at] != 0; ++at) {
        if (format[at] != '%') continue;
        ++at;
        if (format[at] == '%') continue;
        while (IsFormatFlag(format[at])) ++at;
        while (IsDigit(format[at])) ++at;
        if (format[at] == '.') {
            ++at;
            while (IsDigit(format[at])) ++at;
        }
        FormatArgument wanted = ArgumentOfConversion(format[at]);
        if (wanted == FormatArgument::Unsupported || next == kCount || given[next] != wanted) return false;
        ++next;
    }
    return next == kCount;
}

// Not usable while compiling: reaching it in the check below is what makes
// a mismatched call fail to build, with this name in the compiler's error.
inline void MessageConversionsDoNotMatchTheArguments() {}

}  // namespace detail

// A message text whose conversions were checked against Arguments where it
// was named. Built implicitly from a message of messages.h.
template <typename... Arguments>
class MessageFormat {
public:
    template <size_t Capacity>
    consteval MessageFormat(const Windows1250Text<Capacity>& message)
        : text_(message.c_str()) {
        if (!detail::ConversionsMatch<Arguments...>(message.c_str()))
            detail::MessageConversionsDoNotMatchTheArguments();
    }

    constexpr const char* c_str() const { return text_; }

private:
    const char* text_;
};

// printf-style formatting into `text` of `size` bytes, cut to fit and
// always terminated; returns what snprintf returns.
int FormatText(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Fills the checked `format` with `arguments` into `text`; returns what
// snprintf returns. A message without arguments needs no formatting.
template <size_t Size, typename... Arguments>
int FormatMessage(char (&text)[Size], MessageFormat<std::type_identity_t<Arguments>...> format,
                  Arguments... arguments) {
    static_assert(sizeof...(Arguments) > 0, "a message without arguments is used as it is");
    return FormatText(text, Size, format.c_str(), arguments...);
}

}  // namespace pbxdrv
