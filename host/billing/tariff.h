// The tariff that prices each call when it is stored: a price per metering
// pulse, and a table of dialled-number prefixes, each with a set-up charge
// and a price per started minute. A call whose number matches a prefix is
// priced by the longest matching one; any other call by its pulses, when a
// pulse price is set. A call nothing prices is unpriced, never free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pbxhost {

struct PrefixRate {
    std::string prefix;     // the start of the dialled number, e.g. "00" or "0915"
    int64_t setup = 0;      // minor units per call
    int64_t perMinute = 0;  // minor units per started minute

    bool operator==(const PrefixRate&) const = default;
};

struct Tariff {
    std::string currency;               // e.g. "EUR"; empty: no tariff, every call unpriced
    int decimals = 2;                   // of the currency: 2 counts in cents
    std::optional<int64_t> pulsePrice;  // minor units per metering pulse
    std::vector<PrefixRate> prefixes;   // no two alike

    bool operator==(const Tariff&) const = default;
};

// What a call costs, or why it has no price.
enum class Pricing {
    Priced,            // `minor` holds the cost
    Unpriced,          // no tariff entry prices it
    NegativeDuration,  // the exchange printed a negative duration: left unpriced
};

struct CallCost {
    Pricing pricing = Pricing::Unpriced;
    int64_t minor = 0;
};

// The longest prefix of `tariff` that `called` starts with; null for none.
const PrefixRate* MatchPrefix(const Tariff& tariff, const std::string& called);

// Prices one call of `durationS` seconds and `pulses` metering pulses to
// `called`. A started minute is any part of a minute: 61 s are 2 minutes,
// 0 s none. Negative pulses, or a cost beyond 64 bits, leave it unpriced.
CallCost PriceCall(const Tariff& tariff, const std::string& called, int64_t durationS, int64_t pulses);

}  // namespace pbxhost
