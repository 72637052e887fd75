// The [tariff] table of the settings file, read into a Tariff.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "host/billing/tariff.h"

namespace pbxhost {

// Reads
//
//   [tariff]
//   currency = "EUR"        # letters, required
//   decimals = 2            # 0 to 6, default 2
//   pulse_price = "0.12"    # optional
//   prefixes = [            # optional
//     { prefix = "00", setup = "0.50", per_minute = "1.20" },
//   ]
//
// Amounts are texts in quotes (or whole numbers), so that no binary
// floating point comes near them. False with a message naming the key.
bool ReadTariff(const toml::node& node, Tariff& tariff, std::string& error);

// The keys of [tariff]; ReadTariff refuses any other.
inline constexpr std::string_view kTariffKeys[] = {"currency", "decimals", "pulse_price", "prefixes"};

}  // namespace pbxhost
