#include "common/message_format.h"

#include <cstdarg>
#include <cstdio>

namespace pbxdrv {

int FormatText(char* text, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, size, format, arguments);
    va_end(arguments);
    return length;
}

}  // namespace pbxdrv
