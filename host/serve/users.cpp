/*
 * Reads and writes the TOML file of console users and API tokens, and does the hashing behind
 * both. Passwords are kept as argon2id strings that carry their own salt and costs, while tokens
 * are kept as hashes keyed with the file's token_key, quick enough to check on a request.
 * ReadUsersFile checks access rights and syntax, then ReadEntries checks every entry before the
 * file is accepted. The hashing helpers go through SodiumReady, so callers need not set up
 * libsodium themselves.
 */
#include "host/serve/users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sodium.h>
#include <toml++/toml.h>

#include "host/text/wiped_text.h"

namespace pbxhost {

namespace {

constexpr unsigned long long kPasswordOpsLimit = 2;
// 19 MiB is 19456 KiB, which shows up as m=19456 in the hash strings that HashPassword makes.
constexpr size_t kPasswordMemoryLimit = size_t{19} * 1024 * 1024;
// The ceiling for checking is above the cost used for new hashes, so hashes made with somewhat
// more memory still work, up to m=32768.
constexpr unsigned long long kLargestMemoryChecked = 32ull * 1024ull * 1024ull;

bool SodiumReady() {
    // The static runs sodium_init once even when several threads arrive together. It returns 1 if
    // the library was already set up, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string ToHex(const unsigned char* bytes, size_t size) {
    // One character more than the digits, because sodium_bin2hex also writes a closing NUL;
    // pop_back then drops it. For 32 bytes that is 65, then 64.
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

bool FromHex(const std::string& hex, unsigned char* bytes, size_t size) {
    size_t length = 0;
    // The text must be exactly two digits per byte. No separators are allowed, and the decoded
    // length is compared as well, so a short decode cannot pass.
    return hex.size() == size * 2 &&
           sodium_hex2bin(bytes, size, hex.data(), hex.size(), nullptr, &length, nullptr) == 0 && length == size;
}

// The memory, in KiB, an argon2id hash string asks for ("$argon2id$v=19$m=19456,t=2,p=1$...").
std::optional<unsigned long long> HashMemoryKib(const std::string& hash) {
    const std::string prefix = "$argon2id$v=19$m=";
    if (hash.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    unsigned long long kib = 0;
    size_t index = prefix.size();
    // At most 12 digits are read, which keeps kib far from overflow; a 13th would stand where the
    // comma must be and fail below. With m=19456, the loop stops at the comma with 19456.
    for (; index < hash.size() && hash[index] >= '0' && hash[index] <= '9' && index < prefix.size() + 12; ++index) {
        kib = kib * 10 + static_cast<unsigned>(hash[index] - '0');
    }
    if (index == prefix.size() || index >= hash.size() || hash[index] != ',') {
        return std::nullopt;
    }
    return kib;
}

// The argon2id checks one at a time: each takes its memory for a moment.
std::mutex& PasswordCheckLock() {
    // One lock for the whole process, made on first use.
    static std::mutex lock;
    return lock;
}

bool TakeRole(const toml::table& entry, const std::string& where, Role& role, std::string& error) {
    const auto text = entry["role"].value<std::string>();
    if (!text || !ParseRole(*text, role)) {
        error = where + ": role must be \"viewer\" or \"clerk\"";
        return false;
    }
    return true;
}

// Stops at the first bad entry with a message that names it. By then file may already hold earlier
// entries, so its content counts only when this returns true.
bool ReadEntries(const toml::table& root, const std::string& path, UsersFile& file, std::string& error) {
    for (const auto& [key, node] : root) {
        const std::string section(key.str());
        if (section == "token_key") {
            const auto text = node.value<std::string>();
            unsigned char bytes[32];
            if (!text || !FromHex(*text, bytes, sizeof bytes)) {
                error = path + ": token_key must be 64 hex digits";
                return false;
            }
            // The decoded bytes served only as a check; the hex text is kept, and TokenHash
            // decodes it again when needed.
            file.tokenKey = *text;
            continue;
        }
        // Unknown keys are errors, so a misspelt section cannot silently leave its accounts out.
        if (section != "users" && section != "tokens") {
            error = path;
            error.append(": unknown key '").append(section).append("'");
            return false;
        }
        const toml::table* entries = node.as_table();
        if (entries == nullptr) {
            error = path;
            error.append(": ").append(section).append(" must be a table");
            return false;
        }
        for (const auto& [name, value] : *entries) {
            const std::string account(name.str());
            std::string where = path;
            where.append(": ").append(section).append(".").append(account);
            const toml::table* entry = value.as_table();
            if (!IsAccountName(account) || entry == nullptr) {
                error = where + " is not a name of letters, digits, '.', '_' or '-' with a table";
                return false;
            }
            Role role = Role::Viewer;
            if (!TakeRole(*entry, where, role, error)) {
                return false;
            }
            if (section == "users") {
                const auto hash = (*entry)["password"].value<std::string>();
                // Only the start of the string, up to the memory cost, is looked at here. The
                // ceiling on that cost is applied in PasswordMatches.
                if (!hash || !HashMemoryKib(*hash)) {
                    error = where + ": password must be an argon2id hash, as pbxhost passwd writes it";
                    return false;
                }
                file.users.push_back({account, role, *hash});
            } else {
                const auto hash = (*entry)["hash"].value<std::string>();
                unsigned char bytes[32];
                if (!hash || !FromHex(*hash, bytes, sizeof bytes)) {
                    error = where + ": hash must be 64 hex digits, as pbxhost token writes it";
                    return false;
                }
                file.tokens.push_back({account, role, *hash});
            }
        }
    }
    // Waits until all keys are read, so the order of token_key and the tokens in the file does not
    // matter.
    if (!file.tokens.empty() && file.tokenKey.empty()) {
        error = path + ": tokens without a token_key cannot be checked";
        return false;
    }
    return true;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char character : text) {
        // A backslash goes before each quote or backslash, so neither can end the TOML string
        // early.
        if (character == '"' || character == '\\') {
            quoted += '\\';
        }
        quoted += character;
    }
    return quoted + "\"";
}

}  // namespace

const char* RoleName(Role role) { return role == Role::Clerk ? "clerk" : "viewer"; }

// The match is exact and in lower case; role is left alone when the text is neither word.
bool ParseRole(const std::string& text, Role& role) {
    if (text == "viewer") {
        role = Role::Viewer;
        return true;
    }
    if (text == "clerk") {
        role = Role::Clerk;
        return true;
    }
    return false;
}

// Accepts 1 to 32 characters. The ranges are spelled out so that the locale has no say in what a
// letter is.
bool IsAccountName(const std::string& name) {
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (const char character : name) {
        const bool fits = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                          (character >= '0' && character <= '9') || character == '.' || character == '_' ||
                          character == '-';
        if (!fits) {
            return false;
        }
    }
    return true;
}

// A missing file gives true with missing set and file empty, so callers who care must look at
// missing. Any other trouble gives false with a message.
bool ReadUsersFile(const std::string& path, UsersFile& file, bool& missing, std::string& error) {
    file = UsersFile{};
    missing = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return true;
        }
        error = "cannot read the users file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    std::string content;
    bool read = fstat(fd, &info) == 0;
    char buffer[4096];
    // Ends at end of file, where read gives 0, or at an error. A call interrupted by a signal
    // leaves the flag true and is repeated; other errors clear it.
    for (ssize_t got = 0; read && (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            read = errno == EINTR;
            continue;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (!read) {
        error = "cannot read the users file " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode comes from fstat on the open descriptor, so it belongs to the very file that was
    // read. One bit for group or others is enough: 0640 leaves 0040 and is refused, 0600 leaves
    // nothing.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "the users file " + path + " holds password hashes but group or others may open it (chmod 600 " + path +
                ")";
        return false;
    }
    try {
        // toml::parse reports bad syntax by throwing, ReadEntries reports bad content by returning
        // false; both reach the caller as false with a message.
        const toml::table root = toml::parse(content, path);
        return ReadEntries(root, path, file, error);
    } catch (const toml::parse_error& failure) {
        error = "the users file " + path + ", line " + std::to_string(failure.source().begin.line) + ": " +
                std::string(failure.description());
        return false;
    }
}

// Builds the whole text anew from file, so comments added by hand are not carried over. It goes to
// a second file that is then renamed over the old one, and a reader sees either the old list or
// the new one, not half of it.
bool WriteUsersFile(const std::string& path, const UsersFile& file, std::string& error) {
    std::string text =
        "# The users of pbxhost serve and the API's tokens, as pbxhost passwd and\n"
        "# pbxhost token write them. Passwords and tokens are kept as hashes only.\n";
    if (!file.tokenKey.empty()) {
        text += "token_key = " + Quoted(file.tokenKey) + "\n";
    }
    for (const ConsoleUser& user : file.users) {
        text += "\n[users." + user.name + "]\nrole = " + Quoted(RoleName(user.role)) +
                "\npassword = " + Quoted(user.passwordHash) + "\n";
    }
    for (const ApiToken& token : file.tokens) {
        text += "\n[tokens." + token.name + "]\nrole = " + Quoted(RoleName(token.role)) +
                "\nhash = " + Quoted(token.hash) + "\n";
    }
    // Beside the target, since rename works only within one file system.
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open counts only when the file is created; a .new left from an earlier run
    // would keep its own mode without this.
    fchmod(fd, 0600);
    bool written = true;
    for (size_t done = 0; written && done < text.size();) {
        // write may take only part of the text, so done moves on by what was taken. An interrupted
        // call adds nothing and is tried again.
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        written = put > 0 || (put < 0 && errno == EINTR);
        done += put > 0 ? static_cast<size_t>(put) : 0;
    }
    // Flushed before the rename, so the data is on disk before the real name points to it.
    written = written && fsync(fd) == 0;
    // Kept now because close may change errno. The message uses it when writing failed, and the
    // current errno when rename did.
    const int failure = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write the users file " + path + ": " + std::strerror(written ? errno : failure);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool HashPassword(const std::string& password, std::string& hash) {
    char text[crypto_pwhash_STRBYTES];
    // libsodium picks a fresh salt on each call, so the same password hashes differently every
    // time. The call fails if the memory cannot be had, and hash then stays as it was.
    if (!SodiumReady() || crypto_pwhash_str_alg(text, password.data(), password.size(), kPasswordOpsLimit,
                                                kPasswordMemoryLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return false;
    }
    hash = text;
    return true;
}

bool PasswordMatches(const std::string& hash, const std::string& password) {
    const auto kib = HashMemoryKib(hash);
    // The cost comes from the stored string, so it is checked before any memory is taken: m=19456
    // is 19922944 bytes and passes, while m=65536 is 67108864 and does not match whatever the
    // password.
    if (!SodiumReady() || !kib || *kib * 1024 > kLargestMemoryChecked) {
        return false;
    }
    std::lock_guard<std::mutex> one(PasswordCheckLock());
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// 32 random bytes as 64 lower-case digits. Session ids, CSRF tokens, token keys and the tokens
// themselves are all made here, and SessionTable::Find relies on the length.
std::string RandomHex() {
    unsigned char bytes[32];
    SodiumReady();
    randombytes_buf(bytes, sizeof bytes);
    return ToHex(bytes, sizeof bytes);
}

namespace {

// The key goes in as hex and must decode to the full key size. hash is set only on success.
bool TokenHash(const std::string& keyHex, const std::string& token, std::string& hash) {
    unsigned char key[crypto_generichash_KEYBYTES];
    unsigned char digest[32];
    if (!SodiumReady() || !FromHex(keyHex, key, sizeof key) ||
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                           key, sizeof key) != 0) {
        return false;
    }
    sodium_memzero(key, sizeof key);
    hash = ToHex(digest, sizeof digest);
    return true;
}

}  // namespace

// An empty key is filled in and handed back, and must be stored along with the hash, or the token
// cannot be checked later. A key already there is used again, so tokens made earlier keep working.
bool MakeToken(std::string& key, std::string& token, std::string& hash) {
    if (key.empty()) {
        key = RandomHex();
    }
    // The prefix is part of the hashed text. With it a token has 68 characters, well within the
    // 128 that FindToken accepts.
    token = "pbx_" + RandomHex();
    return TokenHash(key, token, hash);
}

std::optional<ApiToken> FindToken(const UsersFile& file, const std::string& token) {
    std::string hash;
    // Overlong input is turned down before it is hashed.
    if (file.tokenKey.empty() || token.size() > 128 || !TokenHash(file.tokenKey, token, hash)) {
        return std::nullopt;
    }
    std::optional<ApiToken> found;
    for (const ApiToken& known : file.tokens) {
        // Every stored hash is compared, in constant time each.
        if (known.hash.size() == hash.size() && sodium_memcmp(known.hash.data(), hash.data(), hash.size()) == 0) {
            // No break here: the time taken does not show where the match stood. Should two
            // entries share a hash, the later one is returned.
            found = known;
        }
    }
    return found;
}

}  // namespace pbxhost
