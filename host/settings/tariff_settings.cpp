/*
 * Turns the [tariff] table into a Tariff, refusing unknown keys, wrong types and a tariff without
 * any price. ReadTariff takes the decimals first, since the amounts are converted to whole minor
 * units with them, then goes through the other keys and hands each prefix entry to ReadPrefixRate.
 * Prices pass through ReadAmount, which keeps them as text until ParseAmount converts them. The
 * result is gathered in a local Tariff and reaches the caller only when the whole table is good.
 */
#include "host/settings/tariff_settings.h"

#include <algorithm>
#include <set>

#include "host/billing/money.h"

namespace pbxhost {

namespace {

// Compares with plain ASCII ranges, so the locale has no say: "EUR" passes, a currency sign does
// not.
bool IsCurrencyText(const std::string& text) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    for (const char character : text) {
        if (!((character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z'))) {
            return false;
        }
    }
    return true;
}

// A prefix is what a dialled number starts with: printable, no blanks.
bool IsPrefixText(const std::string& text) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    for (const char character : text) {
        // Bytes of non-ASCII letters are refused whether char is signed or not: they are either
        // negative or above '~'.
        if (character <= ' ' || character > '~') {
            return false;
        }
    }
    return true;
}

// Accepts a whole number or a quoted text and sends both down the same path: 3 becomes "3". A
// float such as 0.25 matches neither branch and is refused.
bool ReadAmount(const toml::node& node, const std::string& key, int decimals, int64_t& minor, std::string& error) {
    std::string text;
    if (const auto whole = node.value_exact<int64_t>()) {
        text = std::to_string(*whole);
    } else if (const auto written = node.value_exact<std::string>()) {
        text = *written;
    } else {
        error = "'" + key + "' must be an amount in quotes, e.g. \"0.25\" (written as a number it could be rounded)";
        return false;
    }
    if (!ParseAmount(text, decimals, minor, error)) {
        // ParseAmount has put its reason into `error`; the key is added in front of it.
        error = "'" + key + "': " + error;
        return false;
    }
    return true;
}

bool ReadPrefixRate(const toml::node& node, const std::string& key, int decimals, PrefixRate& rate,
                    std::string& error) {
    const toml::table* entry = node.as_table();
    if (entry == nullptr) {
        error = "'" + key + "' must be a table like { prefix = \"00\", setup = \"0.50\", per_minute = \"1.20\" }";
        return false;
    }
    // Tells whether a price was given at all, so that an entry with a price of zero is not taken
    // for one without a price.
    bool priced = false;
    for (const auto& [name, value] : *entry) {
        const std::string field = key + "." + std::string(name.str());
        if (name == "prefix") {
            const auto text = value.value_exact<std::string>();
            if (!text || !IsPrefixText(*text)) {
                error = "'" + field + "' must be the start of a dialled number in quotes, e.g. \"00\"";
                return false;
            }
            rate.prefix = *text;
        } else if (name == "setup" || name == "per_minute") {
            if (!ReadAmount(value, field, decimals, name == "setup" ? rate.setup : rate.perMinute, error)) {
                return false;
            }
            priced = true;
        } else {
            error = "unknown key '" + field + "' (an entry holds prefix, setup and per_minute)";
            return false;
        }
    }
    // An empty prefix can only mean a missing key here, because IsPrefixText refuses an empty
    // text. Of the two prices, one is enough.
    if (rate.prefix.empty() || !priced) {
        error = "'" + key + "' needs a prefix and a setup or per_minute price";
        return false;
    }
    return true;
}

bool RefuseUnknownTariffKey(const std::string& key, std::string& error) {
    error = "unknown key '" + key + "' (the tariff holds currency, decimals, pulse_price and prefixes)";
    return false;
}

}  // namespace

bool ReadTariff(const toml::node& node, Tariff& tariff, std::string& error) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        error = "'tariff' must be a table ([tariff])";
        return false;
    }
    // Filled in place of `tariff`, which stays untouched on every failure.
    Tariff read;
    // The decimals come first: every amount is counted in them.
    if (const toml::node* decimals = table->get("decimals")) {
        const auto value = decimals->value_exact<int64_t>();
        // The range is tested on the 64-bit value, before the cast to int could change it. Without
        // the key, the Tariff's own default stays.
        if (!value || *value < 0 || *value > kMaxDecimals) {
            error = "'tariff.decimals' must be a whole number from 0 to " + std::to_string(kMaxDecimals);
            return false;
        }
        read.decimals = static_cast<int>(*value);
    }
    for (const auto& [name, value] : *table) {
        const std::string key = "tariff." + std::string(name.str());
        if (std::find(std::begin(kTariffKeys), std::end(kTariffKeys), name.str()) == std::end(kTariffKeys)) {
            return RefuseUnknownTariffKey(key, error);
        }
        // Already read above, but still a known key.
        if (name == "decimals") {
            continue;
        }
        if (name == "currency") {
            const auto text = value.value_exact<std::string>();
            if (!text || !IsCurrencyText(*text)) {
                error = "'tariff.currency' must be 1 to 8 letters in quotes, e.g. \"EUR\"";
                return false;
            }
            read.currency = *text;
        } else if (name == "pulse_price") {
            int64_t price = 0;
            if (!ReadAmount(value, key, read.decimals, price, error)) {
                return false;
            }
            read.pulsePrice = price;
        } else if (name == "prefixes") {
            const toml::array* entries = value.as_array();
            if (entries == nullptr) {
                error = "'tariff.prefixes' must be a list of { prefix = ..., setup = ..., per_minute = ... }";
                return false;
            }
            std::set<std::string> seen;
            for (size_t index = 0; index < entries->size(); ++index) {
                PrefixRate rate;
                // Entries are counted from 1 in messages, so a bad price in the second one is
                // reported as 'tariff.prefixes[2].setup'.
                const std::string entryKey = key + "[" + std::to_string(index + 1) + "]";
                if (!ReadPrefixRate(*entries->get(index), entryKey, read.decimals, rate, error)) {
                    return false;
                }
                // insert() reports false for a text already in the set. Only equal prefixes clash:
                // "00" and "001" may stand side by side.
                if (!seen.insert(rate.prefix).second) {
                    error = "'" + entryKey + "': prefix \"" + rate.prefix + "\" is listed twice";
                    return false;
                }
                read.prefixes.push_back(rate);
            }
        } else {
            // Reached only by a key that kTariffKeys lists but no branch above reads; without this
            // it would be ignored in silence.
            return RefuseUnknownTariffKey(key, error);
        }
    }
    if (read.currency.empty()) {
        error = "'tariff.currency' is missing";
        return false;
    }
    // An empty list of prefixes counts as no price.
    if (!read.pulsePrice && read.prefixes.empty()) {
        error = "the tariff prices nothing: give 'tariff.pulse_price' or 'tariff.prefixes'";
        return false;
    }
    tariff = read;
    return true;
}

}  // namespace pbxhost
