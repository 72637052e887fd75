/*
 * Works out the cost of one call in minor units. PriceCall turns away a negative duration and a
 * tariff without a currency, then MatchPrefix's answer decides between minute and pulse pricing.
 */
#include "host/billing/tariff.h"

#include "host/billing/money.h"

namespace pbxhost {

const PrefixRate* MatchPrefix(const Tariff& tariff, const std::string& called) {
    const PrefixRate* longest = nullptr;
    for (const PrefixRate& rate : tariff.prefixes) {
        // A number shorter than the prefix cannot match: "09" against "0915" compares unequal. An
        // empty prefix matches every number, but loses to any longer match.
        const bool matches = called.compare(0, rate.prefix.size(), rate.prefix) == 0;
        if (matches && (longest == nullptr || rate.prefix.size() > longest->prefix.size())) {
            longest = &rate;
        }
    }
    return longest;
}

CallCost PriceCall(const Tariff& tariff, const std::string& called, int64_t durationS, int64_t pulses) {
    CallCost cost;
    if (durationS < 0) {
        cost.pricing = Pricing::NegativeDuration;
        return cost;
    }
    if (tariff.currency.empty()) {
        return cost;
    }
    int64_t minor = 0;
    bool fits = false;
    if (const PrefixRate* rate = MatchPrefix(tariff, called)) {
        // Dividing before rounding up keeps the sum from overflowing: 61 s give 1 + 1 = 2.
        const int64_t startedMinutes = durationS / 60 + (durationS % 60 != 0 ? 1 : 0);
        int64_t timeCharge = 0;
        fits =
            MultiplyAmount(rate->perMinute, startedMinutes, timeCharge) && AddAmounts(rate->setup, timeCharge, minor);
    } else if (tariff.pulsePrice && pulses >= 0) {
        fits = MultiplyAmount(*tariff.pulsePrice, pulses, minor);
    }
    // A matched prefix whose cost does not fit stays unpriced; its pulses are not tried instead.
    if (fits) {
        cost.pricing = Pricing::Priced;
        cost.minor = minor;
    }
    return cost;
}

}  // namespace pbxhost
