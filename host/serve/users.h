// The console's users and the API's tokens, kept in the users file that
// `pbxhost passwd` and `pbxhost token` write and `pbxhost serve` reads:
//
//   token_key = "64 hex digits"     # the key of the tokens' hashes
//   [users.alice]
//   role = "clerk"                  # viewer: reads; clerk: also queues allow and bar jobs
//   password = "$argon2id$v=19$m=19456,t=2,p=1$..."
//   [tokens.pms]
//   role = "clerk"
//   hash = "64 hex digits"          # BLAKE2b of the token, keyed with token_key
//
// A password is kept only as its argon2id hash (libsodium's
// crypto_pwhash_str) made with 19 MiB and two passes, and a hash that
// would take more than 32 MiB to check is refused, so that a login stays
// quick and serve's memory small. A token is 32 random bytes, shown once
// when it is made; it has no weak guesses to slow down, so a keyed fast
// hash keeps it. The file is written whole to a new file that replaces the
// old, for its owner alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pbxhost {

enum class Role { Viewer, Clerk };

const char* RoleName(Role role);
// "viewer" or "clerk"; false for anything else.
bool ParseRole(const std::string& text, Role& role);

struct ConsoleUser {
    std::string name;
    Role role = Role::Viewer;
    std::string passwordHash;
};

struct ApiToken {
    std::string name;  // the system that holds it
    Role role = Role::Viewer;
    std::string hash;  // hex
};

struct UsersFile {
    std::string tokenKey;  // hex, 32 bytes; empty until the first token
    std::vector<ConsoleUser> users;
    std::vector<ApiToken> tokens;

    bool Empty() const { return users.empty() && tokens.empty(); }
};

// A user's or a token's name: 1 to 32 of letters, digits, '.', '_', '-'.
bool IsAccountName(const std::string& name);

// Reads the file; a missing one is empty (`missing` set). False with a
// message for a file that others may read or write, or that is not one.
bool ReadUsersFile(const std::string& path, UsersFile& file, bool& missing, std::string& error);
bool WriteUsersFile(const std::string& path, const UsersFile& file, std::string& error);

// The argon2id hash of `password`; false when libsodium runs out of memory.
bool HashPassword(const std::string& password, std::string& hash);
// Whether `password` is the one `hash` was made from; false too for a hash
// that is not argon2id or would take more than 32 MiB to check.
bool PasswordMatches(const std::string& hash, const std::string& password);

// A new token: its text (shown once) and its hash under `key`, which is
// made when empty.
bool MakeToken(std::string& key, std::string& token, std::string& hash);
// The token whose hash is that of `token`, if any.
std::optional<ApiToken> FindToken(const UsersFile& file, const std::string& token);

// 32 random bytes as 64 hex digits.
std::string RandomHex();

}  // namespace pbxhost
