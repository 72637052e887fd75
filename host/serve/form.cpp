/*
 * Turns URL-encoded form text into checked fields, and values back into query text.
 * ParseFormFields splits the text at each '&', decodes name and value with DecodeFormText, and
 * then checks the name, repetition, length and characters; the first field that fails ends the
 * parse with a message. EncodeFormText and AddQueryField go the other way, and what they encode
 * DecodeFormText reads back unchanged.
 */
#include "host/serve/form.h"

#include <algorithm>

namespace pbxhost {

namespace {

int HexValue(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

// UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing past
// U+10FFFF), and no control character but none at all: a field is one line.
bool IsCleanUtf8(const std::string& text) {
    size_t index = 0;
    while (index < text.size()) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                return false;
            }
            ++index;
            continue;
        }
        size_t length = 0;
        unsigned code = 0;
        // 0xC0 and 0xC1 could only start overlong forms, and bytes from 0xF5 on would lead past
        // U+10FFFF, so neither is a valid first byte.
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
            code = byte & 0x1Fu;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            code = byte & 0x0Fu;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            code = byte & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (index + length > text.size()) {
            return false;
        }
        for (size_t next = 1; next < length; ++next) {
            const auto continuation = static_cast<unsigned char>(text[index + next]);
            if ((continuation & 0xC0u) != 0x80u) {
                return false;
            }
            // Each continuation byte adds six bits: 0xC3 0xA9 gives 3 * 64 + 0x29 = 0xE9.
            code = (code << 6) | (continuation & 0x3Fu);
        }
        // The lowest code that needs this length; 0xE0 0x80 0x80 decodes to 0, below 0x800, and is
        // refused as overlong. The last test below refuses the control characters U+0080 to
        // U+009F.
        const unsigned smallest = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
        if (code < smallest || code > 0x10FFFFu || (code >= 0xD800u && code <= 0xDFFFu) ||
            (code >= 0x80u && code < 0xA0u)) {
            return false;
        }
        index += length;
    }
    return true;
}

// A name as it may be shown in a message: only what a page's names hold.
std::string ShownName(const std::string& name) {
    const bool plain = !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    return plain ? "'" + name + "'" : "a field of another name";
}

}  // namespace

// A missing field and an empty one look the same here; Has tells them apart. The reference is into
// the form, or to a shared empty text, so it must not be used after the fields change.
const std::string& FormFields::Value(const std::string& name) const {
    static const std::string none;
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return none;
}

bool FormFields::Has(const std::string& name) const {
    return std::any_of(fields.begin(), fields.end(), [&name](const auto& field) { return field.first == name; });
}

bool DecodeFormText(std::string_view text, std::string& decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        if (character == '+') {
            decoded += ' ';
        } else if (character == '%') {
            // Both digits must lie inside the text: in "a%4" the sign is at 1, and 1 + 2 reaches
            // the size 3.
            if (index + 2 >= text.size()) {
                return false;
            }
            const int high = HexValue(text[index + 1]);
            const int low = HexValue(text[index + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            // "%41" gives 4 * 16 + 1 = 65, the letter A. Any byte can come out, a line break or
            // zero too, so checks on content must follow the decoding.
            decoded += static_cast<char>(high * 16 + low);
            index += 2;
        } else {
            decoded += character;
        }
    }
    return true;
}

bool ParseFormFields(std::string_view text, const std::vector<std::string>& known, FormFields& form,
                     std::string& error) {
    form.fields.clear();
    size_t start = 0;
    // The equal case lets an empty text, or one ending in '&', reach the empty-field branch and
    // end there without an error.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view field = text.substr(start, end - start);
        start = end + 1;
        if (field.empty()) {
            if (end == text.size()) {
                break;
            }
            continue;
        }
        // Checked before the next field is decoded, so a long text costs no more work past the
        // limit. Empty pieces between '&' signs do not count.
        if (form.fields.size() == kMaxFormFields) {
            error = "too many fields (at most " + std::to_string(kMaxFormFields) + ")";
            return false;
        }
        const size_t equals = field.find('=');
        std::string name;
        std::string value;
        // Only the first '=' divides, so "a=b=c" has the value "b=c". Without one, the whole field
        // is the name and the value stays empty.
        if (!DecodeFormText(field.substr(0, equals), name) ||
            (equals != std::string_view::npos && !DecodeFormText(field.substr(equals + 1), value))) {
            error = "a field with a malformed %-escape";
            return false;
        }
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            error = "unknown field " + ShownName(name);
            return false;
        }
        // The name is one of the known ones by now, so the messages from here on can show it as it
        // is. Repeats are refused because Value would return only the first.
        if (form.Has(name)) {
            error = "the field '" + name + "' is given twice";
            return false;
        }
        // The limit applies to decoded bytes: "%41" counts as one.
        if (value.size() > kMaxFieldBytes) {
            error = "the field '" + name + "' is too long (at most " + std::to_string(kMaxFieldBytes) + " bytes)";
            return false;
        }
        if (!IsCleanUtf8(value)) {
            error = "the field '" + name + "' is not one line of UTF-8 text";
            return false;
        }
        // Fields accepted before a later error stay in the form, so it should be used only when
        // the parse returns true.
        form.fields.emplace_back(std::move(name), std::move(value));
        if (end == text.size()) {
            break;
        }
    }
    return true;
}

std::string EncodeFormText(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char character : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F as
        // well. A space becomes %20, not '+'.
        const auto byte = static_cast<unsigned char>(character);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            encoded += character;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

void AddQueryField(std::string& query, std::string_view name, std::string_view value) {
    // An empty value is left out, which Value reads back as empty anyway. The name is appended
    // without encoding, so it must be plain: adding "ext" with "1 2" to "a=1" gives
    // "a=1&ext=1%202".
    if (value.empty()) {
        return;
    }
    if (!query.empty()) {
        query += '&';
    }
    query.append(name).append("=").append(EncodeFormText(value));
}

}  // namespace pbxhost
