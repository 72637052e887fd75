#include "host/text/message_text.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>

namespace pbxhost {

namespace {

bool IsUndefinedInWindows1250(unsigned char byte) {
    return byte == 0x81 || byte == 0x83 || byte == 0x88 || byte == 0x90 || byte == 0x98;
}

// iconv_open says it has no converter with (iconv_t)-1.
bool IsOpen(iconv_t converter) {
    return converter != reinterpret_cast<iconv_t>(-1); // NOLINT(performance-no-int-to-ptr)
}

void AppendEscape(std::string& out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
    out += escaped;
}

// Converts `run` with an open iconv handle; a byte it refuses is escaped and
// the conversion goes on behind it. With no handle every byte above 0x7F is escaped.
void ConvertRun(iconv_t converter, bool escapeRefused, std::string_view run, std::string& out) {
    if (!IsOpen(converter)) {
        for (const char character : run) {
            const auto byte = static_cast<unsigned char>(character);
            if (byte >= 0x80 && escapeRefused) {
                AppendEscape(out, byte);
            } else {
                out += character;
            }
        }
        return;
    }
    char* in = const_cast<char*>(run.data());
    size_t inLeft = run.size();
    while (inLeft > 0) {
        char buffer[512];
        char* produced = buffer;
        size_t room = sizeof buffer;
        const size_t result = iconv(converter, &in, &inLeft, &produced, &room);
        out.append(buffer, static_cast<size_t>(produced - buffer));
        if (result == static_cast<size_t>(-1) && errno != E2BIG) {
            // Refused or cut short: keep that one byte as it was and go on.
            if (escapeRefused) {
                AppendEscape(out, static_cast<unsigned char>(*in));
            } else {
                out += *in;
            }
            ++in;
            --inLeft;
            iconv(converter, nullptr, nullptr, nullptr, nullptr);
        }
    }
}

}  // namespace

std::string Windows1250ToUtf8(std::string_view bytes) {
    iconv_t converter = iconv_open("UTF-8", "WINDOWS-1250");
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    size_t runStart = 0;
    for (size_t index = 0; index <= bytes.size(); ++index) {
        const bool atEnd = index == bytes.size();
        const unsigned char byte = atEnd ? static_cast<unsigned char>(0) : static_cast<unsigned char>(bytes[index]);
        const bool escape = !atEnd && (byte < 0x20 || byte == 0x7F || byte == '\\' || IsUndefinedInWindows1250(byte));
        if (atEnd || escape) {
            ConvertRun(converter, true, bytes.substr(runStart, index - runStart), out);
            if (escape) {
                if (byte == '\\') {
                    out += "\\\\";
                } else {
                    AppendEscape(out, byte);
                }
            }
            runStart = index + 1;
        }
    }
    if (IsOpen(converter)) {
        iconv_close(converter);
    }
    return out;
}

std::string Utf8ToWindows1250(std::string_view text) {
    iconv_t converter = iconv_open("WINDOWS-1250", "UTF-8");
    std::string out;
    ConvertRun(converter, false, text, out);
    if (IsOpen(converter)) {
        iconv_close(converter);
    }
    return out;
}

size_t DisplayWidth(std::string_view text) {
    size_t width = 0;
    for (const char character : text) {
        if ((static_cast<unsigned char>(character) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

}  // namespace pbxhost
