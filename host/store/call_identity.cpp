#include "host/store/call_identity.h"

#include <sodium.h>

namespace pbxhost {

CallKey MakeCallKey(std::string_view exchange, std::string_view traceDate, std::string_view traceLine) {
    // The parts are separated by a byte none of them holds, so that no two
    // different triples hash the same text.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof(CallKey));
    const unsigned char separator = 0;
    for (const std::string_view part : {exchange, traceDate, traceLine}) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
        crypto_generichash_update(&state, &separator, 1);
    }
    CallKey key{};
    crypto_generichash_final(&state, key.data(), key.size());
    return key;
}

}  // namespace pbxhost
