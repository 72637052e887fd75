// Messages with printf conversions, checked while compiling: every call
// that fills a message names it as a MessageFormat of the argument types it
// passes, and a message whose conversions do not take exactly those
// arguments, in that order, stops the build at that call. The texts are
// compile-time Windows-1250 arrays (messages.h), which the compiler's own
// format check cannot see through.
#pragma once

#include "common/windows1250.h"

#include <cstddef>
#include <cstdint>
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

// A message's text read while compiling: the pieces of text between its
// conversions and each conversion's kind, width and 0 flag, so that filling
// it in reads no format at run time. Messages are filled for every record
// line. Only the conversions the messages use are planned: %s, %c and %d,
// each with a width, %d also with the 0 flag, and %%; a text with any other
// is left unplanned and formatted as printf reads it.
struct FormatStep {
    uint16_t start;   // a piece of text: where it starts in the message
    uint16_t length;  // and its length
    uint8_t width;    // a conversion: its width
    bool zeroPadded;
    char kind;  // 'd', 's' or 'c'; 0 for a piece of text
};
inline constexpr size_t kPlannedSteps = 32;
struct FormatPlan {
    FormatStep steps[kPlannedSteps]{};
    uint8_t count = 0;
    bool planned = false;
};

constexpr FormatPlan PlanFormat(const char* format) {
    FormatPlan plan;
    auto add = [&plan](FormatStep step) {
        if (plan.count == kPlannedSteps) return false;
        plan.steps[plan.count++] = step;
        return true;
    };
    size_t pieceStart = 0;
    size_t at = 0;
    auto endPiece = [&](size_t end) {
        return end == pieceStart ||
               add({static_cast<uint16_t>(pieceStart), static_cast<uint16_t>(end - pieceStart), 0, false, 0});
    };
    for (; format[at] != 0; ++at) {
        if (at > 0xFFFF) return FormatPlan{};
        if (format[at] != '%') continue;
        if (!endPiece(at)) return FormatPlan{};
        ++at;
        if (format[at] == '%') {
            pieceStart = at;  // the second '%' starts the next piece
            continue;
        }
        FormatStep step{0, 0, 0, false, 0};
        if (format[at] == '0') {
            step.zeroPadded = true;
            ++at;
        }
        size_t width = 0;
        while (IsDigit(format[at])) {
            width = width * 10 + static_cast<size_t>(format[at++] - '0');
            if (width > 0xFF) return FormatPlan{};
        }
        step.width = static_cast<uint8_t>(width);
        step.kind = format[at];
        const bool known = step.kind == 'd' || ((step.kind == 's' || step.kind == 'c') && !step.zeroPadded);
        if (!known || !add(step)) return FormatPlan{};
        pieceStart = at + 1;
    }
    if (!endPiece(at)) return FormatPlan{};
    plan.planned = true;
    return plan;
}

// An argument of a planned message, as its conversion takes it.
struct FormatValue {
    int number;
    const char* text;
};
constexpr FormatValue ValueOf(const char* text) { return FormatValue{0, text}; }
template <typename Integer>
requires std::is_integral_v<Integer>
constexpr FormatValue ValueOf(Integer number) { return FormatValue{static_cast<int>(number), nullptr}; }

// Fills a planned message as FormatText would fill its text.
int FormatPlanned(char* text, size_t size, const char* format, const FormatPlan& plan, const FormatValue* values);

}  // namespace detail

// A message with conversions, as messages.h declares it: its Windows-1250
// text and the plan of its conversions, both made while compiling and kept
// with the message.
template <size_t Capacity>
struct ConversionText {
    Windows1250Text<Capacity> text;
    detail::FormatPlan plan;

    constexpr const char* c_str() const { return text.c_str(); }
};

template <size_t Size>
consteval ConversionText<Size> ToWindows1250Format(const char8_t (&utf8)[Size]) {
    ConversionText<Size> message{};
    message.text = ToWindows1250(utf8);
    message.plan = detail::PlanFormat(message.text.c_str());
    return message;
}

// A message text whose conversions were checked against Arguments where it
// was named. Built implicitly from a message of messages.h; one made with
// ToWindows1250Format brings its plan along.
template <typename... Arguments>
class MessageFormat {
public:
    template <size_t Capacity>
    consteval MessageFormat(const Windows1250Text<Capacity>& message) : text_(message.c_str()) {
        if (!detail::ConversionsMatch<Arguments...>(message.c_str()))
            detail::MessageConversionsDoNotMatchTheArguments();
    }
    template <size_t Capacity>
    consteval MessageFormat(const ConversionText<Capacity>& message)
        : text_(message.c_str()), plan_(message.plan.planned ? &message.plan : nullptr) {
        if (!detail::ConversionsMatch<Arguments...>(message.c_str()))
            detail::MessageConversionsDoNotMatchTheArguments();
    }

    constexpr const char* c_str() const { return text_; }
    // Null when the text is formatted as printf reads it.
    constexpr const detail::FormatPlan* plan() const { return plan_; }

private:
    const char* text_;
    const detail::FormatPlan* plan_ = nullptr;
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
    if (format.plan() == nullptr) return FormatText(text, Size, format.c_str(), arguments...);
    const detail::FormatValue values[] = {detail::ValueOf(arguments)...};
    return detail::FormatPlanned(text, Size, format.c_str(), *format.plan(), values);
}

}  // namespace pbxdrv
