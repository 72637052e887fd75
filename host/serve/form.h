// The fields of a query string or of a form's body
// (application/x-www-form-urlencoded), read strictly: a field is
// name=value, '+' is a blank, %HH a byte, and the result must be UTF-8
// without control characters. Refused with a message that names the
// field: a malformed escape, a name not among the page's, a field given
// twice, too many fields or a value too long. An empty value is kept as
// empty, which the pages take for "no filter".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbxhost {

inline constexpr size_t kMaxFormFields = 32;
inline constexpr size_t kMaxFieldBytes = 256;

struct FormFields {
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of `name`; empty when it is missing.
    const std::string& Value(const std::string& name) const;
    bool Has(const std::string& name) const;
};

// Decodes %HH and '+'; false for a malformed escape.
bool DecodeFormText(std::string_view text, std::string& decoded);

// Reads `text`, accepting only the names in `known`. False with a message.
bool ParseFormFields(std::string_view text, const std::vector<std::string>& known, FormFields& form,
                     std::string& error);

// `text` as a query string's value: letters, digits and "-._~" as they are,
// every other byte %HH.
std::string EncodeFormText(std::string_view text);
// Appends "name=value" (the value encoded) to a query string, with "&"
// after what it holds; an empty value is a field left out.
void AddQueryField(std::string& query, std::string_view name, std::string_view value);

}  // namespace pbxhost
