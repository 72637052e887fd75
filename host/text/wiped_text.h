// Secrets (login texts, passwords) are overwritten before their memory is
// given back, so that no freed buffer keeps them.
#pragma once

#include <string>

namespace pbxhost {

// Overwrites `text` (a secret, or a copy of one) and empties it.
void WipeText(std::string& text);

}  // namespace pbxhost
