#include "common/message_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pbxdrv {
namespace {

// Appends to `text` of `size` bytes as snprintf does: what does not fit is
// cut, the text is always terminated, and `length` counts every byte that
// a large enough buffer would have taken.
struct TextWriter {
    char* text;
    size_t size;
    size_t length;

    void Put(char byte) {
        if (length + 1 < size) text[length] = byte;
        ++length;
    }
    void Put(const char* bytes, size_t count) {
        const size_t room = length + 1 < size ? size - 1 - length : 0;
        if (room > 0) std::memcpy(text + length, bytes, count < room ? count : room);
        length += count;
    }
    void Repeat(char byte, size_t count) {
        for (size_t at = 0; at < count; ++at) Put(byte);
    }
    void Terminate() {
        if (size > 0) text[length < size ? length : size - 1] = 0;
    }
};

// The conversions of the driver's messages: %s, %c and %d, each with a
// width and %d also with the 0 flag, and %%. Anything else is left to
// vsnprintf.
struct Conversion {
    bool zeroPadded;
    size_t width;
    char kind;
};

// Reads the conversion after a '%' at `at`; false when it is not one of
// those above.
bool ReadConversion(const char*& at, Conversion& conversion) {
    conversion = Conversion{false, 0, 0};
    if (*at == '0') {
        conversion.zeroPadded = true;
        ++at;
    }
    while (*at >= '0' && *at <= '9') conversion.width = conversion.width * 10 + static_cast<size_t>(*at++ - '0');
    conversion.kind = *at;
    if (conversion.kind == 'd') return true;
    if (conversion.kind == 's' || conversion.kind == 'c') return !conversion.zeroPadded;
    return false;
}

// Room for the digits of any int.
constexpr size_t kDigitsCapacity = 12;

// Puts the decimal digits of `value`'s magnitude into `digits`, the last
// digit first, and returns how many (at least one); the sign is the
// caller's to write.
size_t ReversedDigits(int value, char (&digits)[kDigitsCapacity]) {
    auto magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    return count;
}

void PutNumber(TextWriter& writer, const Conversion& conversion, int value) {
    char digits[kDigitsCapacity];
    size_t count = ReversedDigits(value, digits);
    const size_t used = count + (value < 0 ? 1 : 0);
    const size_t padding = conversion.width > used ? conversion.width - used : 0;
    if (!conversion.zeroPadded) writer.Repeat(' ', padding);
    if (value < 0) writer.Put('-');
    if (conversion.zeroPadded) writer.Repeat('0', padding);
    while (count > 0) writer.Put(digits[--count]);
}

// What printf shows for a null text.
constexpr const char* kNullText = "(null)";

void PutText(TextWriter& writer, const Conversion& conversion, const char* text) {
    if (text == nullptr) text = kNullText;
    const size_t length = std::strlen(text);
    if (conversion.width > length) writer.Repeat(' ', conversion.width - length);
    writer.Put(text, length);
}

// The messages' own conversions, written directly; false, with `text` in
// any state, at the first other one.
bool FormatDirectly(TextWriter& writer, const char* format, va_list arguments) {
    for (const char* at = format; *at != 0; ++at) {
        if (*at != '%') {
            // The text up to the next conversion in one piece.
            const char* end = std::strchr(at, '%');
            if (end == nullptr) end = at + std::strlen(at);
            writer.Put(at, static_cast<size_t>(end - at));
            at = end - 1;
            continue;
        }
        ++at;
        if (*at == '%') {
            writer.Put('%');
            continue;
        }
        Conversion conversion{};
        if (!ReadConversion(at, conversion)) return false;
        if (conversion.kind == 'd') {
            PutNumber(writer, conversion, va_arg(arguments, int));
        } else if (conversion.kind == 'c') {
            if (conversion.width > 1) writer.Repeat(' ', conversion.width - 1);
            writer.Put(static_cast<char>(va_arg(arguments, int)));
        } else {
            PutText(writer, conversion, va_arg(arguments, const char*));
        }
    }
    return true;
}

}  // namespace

namespace detail {
namespace {

// The planned message from step `index` on, through the writer, cut to fit
// as snprintf cuts; `value` is the argument of the first conversion left.
int FormatPlannedToFit(TextWriter& writer, const char* format, const FormatPlan& plan, size_t index,
                       const FormatValue* value) {
    for (; index < plan.count; ++index) {
        const FormatStep& step = plan.steps[index];
        if (step.kind == 0) {
            writer.Put(format + step.start, step.length);
            continue;
        }
        const Conversion conversion{step.zeroPadded, step.width, step.kind};
        if (step.kind == 'd') {
            PutNumber(writer, conversion, value->number);
        } else if (step.kind == 'c') {
            if (conversion.width > 1) writer.Repeat(' ', conversion.width - 1);
            writer.Put(static_cast<char>(value->number));
        } else {
            PutText(writer, conversion, value->text);
        }
        ++value;
    }
    writer.Terminate();
    return static_cast<int>(writer.length);
}

// Writes one step at `out` when all of it fits in `room` bytes; false,
// writing nothing, when it may not.
bool PutStepIfItFits(char*& out, size_t room, const char* format, const FormatStep& step, const FormatValue& value) {
    if (step.kind == 0) {
        if (step.length > room) return false;
        out = std::copy_n(format + step.start, step.length, out);
        return true;
    }
    if (step.kind == 'd') {
        char digits[kDigitsCapacity];
        const int number = value.number;
        size_t count = ReversedDigits(number, digits);
        const size_t used = count + (number < 0 ? 1 : 0);
        const size_t padding = step.width > used ? step.width - used : 0;
        if (used + padding > room) return false;
        if (!step.zeroPadded) out = std::fill_n(out, padding, ' ');
        if (number < 0) *out++ = '-';
        if (step.zeroPadded) out = std::fill_n(out, padding, '0');
        while (count > 0) *out++ = digits[--count];
        return true;
    }
    if (step.kind == 'c') {
        const size_t width = step.width > 1 ? step.width : 1;
        if (width > room) return false;
        out = std::fill_n(out, width - 1, ' ');
        *out++ = static_cast<char>(value.number);
        return true;
    }
    const char* shown = value.text != nullptr ? value.text : kNullText;
    const size_t length = std::strlen(shown);
    const size_t padding = step.width > length ? step.width - length : 0;
    if (length + padding > room) return false;
    out = std::fill_n(out, padding, ' ');
    out = std::copy_n(shown, length, out);
    return true;
}

}  // namespace

int FormatPlanned(char* text, size_t size, const char* format, const FormatPlan& plan, const FormatValue* values) {
    // Each step goes straight into the text while the text has room for all
    // of it, as a record line's message always has; from the first step that
    // may not fit, the writer cuts the rest as snprintf does.
    char* out = text;
    const FormatValue* value = values;
    size_t index = 0;
    if (size > 0) {
        for (; index < plan.count; ++index) {
            const FormatStep& step = plan.steps[index];
            const size_t room = size - 1 - static_cast<size_t>(out - text);
            if (!PutStepIfItFits(out, room, format, step, *value)) break;
            if (step.kind != 0) ++value;
        }
        if (index == plan.count) {
            *out = 0;
            return static_cast<int>(out - text);
        }
    }
    TextWriter writer{text, size, static_cast<size_t>(out - text)};
    return FormatPlannedToFit(writer, format, plan, index, value);
}

}  // namespace detail

int FormatText(char* text, size_t size, const char* format, ...) {
    // A message is formatted for every record line; the general printf
    // machinery took a large share of the driver's own time per line.
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    TextWriter writer{text, size, 0};
    int length;
    if (FormatDirectly(writer, format, arguments)) {
        writer.Terminate();
        length = static_cast<int>(writer.length);
    } else {
        length = std::vsnprintf(text, size, format, again);
    }
    va_end(again);
    va_end(arguments);
    return length;
}

}  // namespace pbxdrv
