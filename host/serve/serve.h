// `pbxhost serve`: the web console and API on the settings' address, until
// a stop (SIGINT, SIGTERM).
#pragma once

#include <string>

#include "host/settings/settings.h"

namespace pbxhost {

enum class ServeEnd {
    Stopped,  // served until a stop
    Refused,  // the settings do not allow it (a message says why): bad usage
    Failed,   // cannot listen, cannot read the users file or the certificate
};

// Whether `address` is one of this machine's loopback addresses.
bool IsLoopbackAddress(const std::string& address);

// Serves the store at `database` (a server's `password`, secret, kept for
// the connections the workers open and wiped when it ends) with the users
// of `usersFile`. Messages go through the program's log.
ServeEnd RunServe(const Settings& settings, const std::string& database, const std::string& password,
                  const std::string& usersFile);

}  // namespace pbxhost
