/*
 * Turns the parsed [serve] table into ServeSettings and checks the values, in two separate passes.
 * ReadServeSettings looks at key names and types alone, and a key that is absent leaves its field
 * as it came in. CheckServeSettings then tests ranges and the rules that tie two keys together,
 * which need the whole set of values. Both stop at the first problem and describe it in `error`.
 */
#include "host/settings/serve_settings.h"

#include <cstdint>

namespace pbxhost {

namespace {

bool TakeText(const toml::node& node, const std::string& key, std::string& out, std::string& error) {
    if (const auto* text = node.as_string()) {
        out = text->get();
        return true;
    }
    error = "'serve." + key + "' must be a text in quotes";
    return false;
}

// Writes `out` only on success. A TOML integer has 64 bits, so the range is tested before the
// cast; 3000000000 is refused and not wrapped. A float such as 8.0 is refused as well.
bool TakeInt(const toml::node& node, const std::string& key, int& out, std::string& error) {
    if (node.is_integer()) {
        const int64_t value = *node.value<int64_t>();
        if (value >= INT32_MIN && value <= INT32_MAX) {
            out = static_cast<int>(value);
            return true;
        }
    }
    error = "'serve." + key + "' must be a whole number";
    return false;
}

// Matches the key exactly, case included. The names here and those in kServeKeys must stay the
// same set, so a new key goes into both.
bool ApplyServeKey(const std::string& key, const toml::node& node, ServeSettings& serve, std::string& error) {
    if (key == "address") return TakeText(node, key, serve.address, error);
    if (key == "port") return TakeInt(node, key, serve.port, error);
    if (key == "tls_certificate") return TakeText(node, key, serve.tlsCertificate, error);
    if (key == "tls_key") return TakeText(node, key, serve.tlsKey, error);
    if (key == "users_file") return TakeText(node, key, serve.usersFile, error);
    if (key == "workers") return TakeInt(node, key, serve.workers, error);
    if (key == "max_connections") return TakeInt(node, key, serve.maxConnections, error);
    if (key == "request_seconds") return TakeInt(node, key, serve.requestSeconds, error);
    if (key == "answer_seconds") return TakeInt(node, key, serve.answerSeconds, error);
    if (key == "max_request_bytes") return TakeInt(node, key, serve.maxRequestBytes, error);
    if (key == "session_minutes") return TakeInt(node, key, serve.sessionMinutes, error);
    if (key == "silent_after_seconds") return TakeInt(node, key, serve.silentAfterSeconds, error);
    error = "unknown setting 'serve." + key + "'";
    return false;
}

// Both bounds are allowed values.
bool InRange(const char* name, int value, int low, int high, std::string& error) {
    if (value >= low && value <= high) {
        return true;
    }
    error = std::string("serve.") + name + " must lie between " + std::to_string(low) + " and " + std::to_string(high) +
            ", not " + std::to_string(value);
    return false;
}

}  // namespace

bool ReadServeSettings(const toml::node& node, ServeSettings& serve, std::string& error) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        error = "'serve' must be a table: [serve]";
        return false;
    }
    // Keys read before a failing one have already been written to `serve`, so after false it may
    // be partly changed.
    for (const auto& [key, value] : *table) {
        if (!ApplyServeKey(std::string(key.str()), value, serve, error)) {
            return false;
        }
    }
    return true;
}

bool CheckServeSettings(const ServeSettings& serve, std::string& error) {
    if (serve.address.empty()) {
        error = "serve.address must name an address, such as 127.0.0.1";
        return false;
    }
    // The two sides differ when exactly one of the texts is empty.
    if (serve.tlsCertificate.empty() != serve.tlsKey.empty()) {
        error = "serve.tls_certificate and serve.tls_key go together: give both or neither";
        return false;
    }
    // The chain stops at the first value out of range, so `error` describes that one. Workers is
    // checked before max_connections because it is the lower bound there: with 8 workers, 4
    // connections are refused as not between 8 and 4096. The longest session, 7 * 24 * 60 = 10080
    // minutes, is one week.
    return InRange("port", serve.port, 0, 65535, error) && InRange("workers", serve.workers, 1, 256, error) &&
           InRange("max_connections", serve.maxConnections, serve.workers, 4096, error) &&
           InRange("request_seconds", serve.requestSeconds, 1, 300, error) &&
           InRange("answer_seconds", serve.answerSeconds, 1, 3600, error) &&
           InRange("max_request_bytes", serve.maxRequestBytes, 4096, 16 * 1024 * 1024, error) &&
           InRange("session_minutes", serve.sessionMinutes, 1, 7 * 24 * 60, error) &&
           InRange("silent_after_seconds", serve.silentAfterSeconds, 1, 86400, error);
}

}  // namespace pbxhost
