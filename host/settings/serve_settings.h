// The [serve] table of the settings file, read into ServeSettings (settings.h).
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "host/settings/settings.h"

namespace pbxhost {

// Reads
//
//   [serve]
//   address = "127.0.0.1"
//   port = 8080
//   tls_certificate = "/etc/pbxhost/console.crt"
//   tls_key = "/etc/pbxhost/console.key"
//   users_file = "console-users.toml"
//   workers = 8
//   max_connections = 64
//   request_seconds = 5
//   answer_seconds = 60
//   max_request_bytes = 65536
//   session_minutes = 480
//   silent_after_seconds = 30
//
// False with a message naming the key for an unknown key or a wrong type.
bool ReadServeSettings(const toml::node& node, ServeSettings& serve, std::string& error);

// The keys of [serve]; ReadServeSettings refuses any other.
inline constexpr std::string_view kServeKeys[] = {"address",         "port",
                                                  "tls_certificate", "tls_key",
                                                  "users_file",      "workers",
                                                  "max_connections", "request_seconds",
                                                  "answer_seconds",  "max_request_bytes",
                                                  "session_minutes", "silent_after_seconds"};

}  // namespace pbxhost
