/*
 * Builds the program's settings in layers: the defaults of a fresh Settings, then the TOML file,
 * then the login texts of the environment, then the command line, each winning over the one
 * before. ResolveSettings drives this on a scratch object, checks the merged values once, and
 * hands them to the caller only when all of them pass. The file goes through LoadFile to
 * ParseSettingsText, which tests the file's mode before ApplyKey stores a single key. Secrets are
 * held in several places on the way (the file's text, the parsed table, the scratch object), and
 * each holder has its own wiping step. ForgetEnvironmentSecrets must run only after the
 * environment has been read.
 */
#include "host/settings/settings.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <toml++/toml.h>

#include "host/alerts/alert_settings.h"
#include "host/settings/serve_settings.h"
#include "host/settings/tariff_settings.h"

namespace pbxhost {

namespace {

// Counted in bytes, not letters: a UTF-8 letter of two bytes counts twice. The message in
// CheckValues spells the number out, so the two change together.
constexpr size_t kLoginTextLimit = 255;

// The keys whose values are secrets.
constexpr const char* kSecretKeys[] = {"login_text_1", "login_text_2", "db_password"};

// The parsed secrets are secrets too (and so is the file's text, which its
// reader wipes): wiped before their memory is given back.
void WipeParsedLoginTexts(toml::table& table) {
    // ParseSettingsText also uses this list to decide whether the file's mode matters, so a new
    // top-level secret belongs in it. A value of another type is skipped, because as_string()
    // gives null for it.
    for (const char* key : kSecretKeys) {
        if (auto* node = table.get(key); node != nullptr && node->is_string()) {
            WipeText(node->as_string()->get());
        }
    }
    WipeTomlAlertSecrets(table);
}

// Appends to `content` until read() reports the end with 0, since one call may return less than
// was asked for. A file of 10000 bytes may come as 4096, 4096 and 1808 bytes, then 0. A call
// interrupted by a signal is simply made again.
bool ReadWholeFile(int fd, std::string& content) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

// `out` is written only when the type fits. The message names the key and not the value, which may
// be a secret.
bool TakeText(const toml::node& node, const std::string& key, std::string& out, std::string& error) {
    // Straight from the node, with no copy in between: a login text is wiped where it lies.
    if (const auto* text = node.as_string()) {
        out = text->get();
        return true;
    }
    error = "'" + key + "' must be a text in quotes";
    return false;
}

bool TakeBool(const toml::node& node, const std::string& key, bool& out, std::string& error) {
    // value_exact takes a TOML boolean and converts nothing, so 1 and "true" are both refused.
    if (const auto value = node.value_exact<bool>()) {
        out = *value;
        return true;
    }
    error = "'" + key + "' must be true or false";
    return false;
}

// Only the width of an int is checked here; whether the number makes sense is left to CheckValues.
// So -1 passes, while 2147483648 is refused instead of being cut to fit.
bool TakeInt(const toml::node& node, const std::string& key, int& out, std::string& error) {
    // Asked first because value<int64_t>() would also convert a float such as 2.0; for an integer
    // node it is sure to hold a value, so it can be dereferenced.
    if (node.is_integer()) {
        const int64_t value = *node.value<int64_t>();
        if (value >= INT32_MIN && value <= INT32_MAX) {
            out = static_cast<int>(value);
            return true;
        }
    }
    error = "'" + key + "' must be a whole number";
    return false;
}

// Every top-level key of the file. A key not listed here is refused before
// ApplyKey looks at it, so this list is what the parser takes; a listed key
// that ApplyKey does not read is refused as well, which the settings test
// finds.
constexpr std::string_view kFileKeys[] = {
    "link",
    "db",
    "state_dir",
    "exchange",
    "module",
    "framed",
    "keep_record_messages",
    "internal_lines",
    "read_timeout_ms",
    "byte_gap_ms",
    "max_retries",
    "answer_timeout",
    "echo",
    "allow_category",
    "bar_category",
    "fail_fast",
    "reconnect_min_ms",
    "reconnect_max_ms",
    "trace_dir",
    "trace_keep_days",
    "login_text_1",
    "login_text_2",
    "db_password",
    "tariff",
    "alert_queue_dir",
    "alert",
    "alert_webhook",
    "alert_command",
    "mail",
    "serve",
};

// Returns false in each case, so that a caller can set the message and fail in one statement.
bool RefuseUnknownKey(const std::string& key, std::string& error) {
    error = "unknown setting '" + key + "'";
    return false;
}

// Applies one key of the file; false with a message for an unknown key or a wrong type.
bool ApplyKey(const std::string& key, const toml::node& node, Settings& settings, std::string& error) {
    if (std::find(std::begin(kFileKeys), std::end(kFileKeys), key) == std::end(kFileKeys)) {
        return RefuseUnknownKey(key, error);
    }
    if (key == "link") return TakeText(node, key, settings.link, error);
    if (key == "db") return TakeText(node, key, settings.db, error);
    if (key == "state_dir") return TakeText(node, key, settings.stateDir, error);
    if (key == "exchange") {
        // Records that the key is present, not that it differs: exchange = "default" counts as
        // given too.
        settings.exchangeGiven = true;
        return TakeText(node, key, settings.exchange, error);
    }
    if (key == "module") return TakeText(node, key, settings.module, error);
    if (key == "framed") return TakeBool(node, key, settings.framed, error);
    if (key == "keep_record_messages") return TakeBool(node, key, settings.keepRecordMessages, error);
    if (key == "internal_lines") return TakeText(node, key, settings.internalLines, error);
    if (key == "read_timeout_ms") return TakeInt(node, key, settings.readTimeoutMs, error);
    if (key == "byte_gap_ms") return TakeInt(node, key, settings.byteGapMs, error);
    if (key == "max_retries") return TakeInt(node, key, settings.maxRetries, error);
    if (key == "answer_timeout") return TakeInt(node, key, settings.answerTimeoutSec, error);
    if (key == "echo") return TakeBool(node, key, settings.echo, error);
    if (key == "allow_category") return TakeText(node, key, settings.allowCategory, error);
    if (key == "bar_category") return TakeText(node, key, settings.barCategory, error);
    if (key == "fail_fast") return TakeBool(node, key, settings.failFast, error);
    if (key == "reconnect_min_ms") return TakeInt(node, key, settings.reconnectMinMs, error);
    if (key == "reconnect_max_ms") return TakeInt(node, key, settings.reconnectMaxMs, error);
    if (key == "trace_dir") return TakeText(node, key, settings.traceDir, error);
    if (key == "trace_keep_days") return TakeInt(node, key, settings.traceKeepDays, error);
    if (key == "login_text_1") return TakeText(node, key, settings.loginText1, error);
    if (key == "login_text_2") return TakeText(node, key, settings.loginText2, error);
    if (key == "db_password") return TakeText(node, key, settings.dbPassword, error);
    // The tables have readers of their own, with the same contract as the Take functions: false
    // with a message. Five of the keys below fill the one settings.alerts, which
    // CheckAlertSettings judges as a whole after all layers are merged.
    if (key == "tariff") return ReadTariff(node, settings.tariff, error);
    if (key == "alert") return ReadAlertRules(node, settings.alerts, error);
    if (key == "alert_webhook") return ReadAlertWebhooks(node, settings.alerts, error);
    if (key == "alert_command") return ReadAlertCommands(node, settings.alerts, error);
    if (key == "alert_queue_dir") return ReadAlertQueueDirectory(node, settings.alerts, error);
    if (key == "mail") return ReadMailSettings(node, settings.alerts, error);
    if (key == "serve") return ReadServeSettings(node, settings.serve, error);
    return RefuseUnknownKey(key, error);
}

// Opens the file once and takes both its mode and its text from that descriptor, then leaves the
// parsing to ParseSettingsText. O_CLOEXEC keeps the descriptor out of programs started by exec.
SettingsFailure LoadFile(const std::string& path, Settings& settings, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read settings file " + path + ": " + std::strerror(errno);
        return SettingsFailure::Usage;
    }
    // The mode is taken from the file that is read, not from its name.
    struct stat info {};
    std::string content;
    // A directory can be opened for reading, but read() then fails, so it ends in the same message
    // as an unreadable file.
    const bool read = fstat(fd, &info) == 0 && ReadWholeFile(fd, content);
    close(fd);
    if (!read) {
        error = "cannot read settings file " + path + ": " + std::strerror(errno);
        return SettingsFailure::Usage;
    }
    const unsigned mode = static_cast<unsigned>(info.st_mode);
    const SettingsFailure failure = ParseSettingsText(content, path, &mode, settings, error);
    // Done whether the parsing succeeded or not; the settings hold copies of their own by now.
    WipeText(content);
    return failure;
}

// An option that was given counts even when it is false or 0: a given failFast of false beats
// fail_fast = true in the file. A plain bool could not tell that from an option left out.
template <typename T>
void Override(const std::optional<T>& given, T& setting) {
    if (given) {
        setting = *given;
    }
}

// An exchange's name becomes part of file names (its spools) and of every
// row it writes, so it keeps to a small alphabet.
bool IsExchangeName(const std::string& name) {
    if (name.empty() || name.size() > 64 || std::isalnum(static_cast<unsigned char>(name[0])) == 0) {
        return false;
    }
    for (const char character : name) {
        if (std::isalnum(static_cast<unsigned char>(character)) == 0 && character != '.' && character != '_' &&
            character != '-') {
            return false;
        }
    }
    return true;
}

// Both bounds are allowed values.
bool CheckRange(const char* name, int value, int low, int high, std::string& error) {
    if (value < low || value > high) {
        error = std::string(name) + " must lie between " + std::to_string(low) + " and " + std::to_string(high) +
                ", not " + std::to_string(value);
        return false;
    }
    return true;
}

// Stops at the first value that fails, so `error` describes one problem at a time. The order
// counts for the reconnect pair: the minimum has been checked before it serves as the lower bound
// of the maximum. With a minimum of 500, a maximum of 400 gives "reconnect_max_ms must lie between
// 500 and 3600000, not 400".
bool CheckValues(const Settings& settings, std::string& error) {
    if (!CheckRange("read_timeout_ms", settings.readTimeoutMs, 10, 60000, error) ||
        !CheckRange("byte_gap_ms", settings.byteGapMs, 10, 60000, error) ||
        !CheckRange("max_retries", settings.maxRetries, 0, 1000, error) ||
        !CheckRange("answer_timeout", settings.answerTimeoutSec, 0, 86400, error) ||
        !CheckRange("reconnect_min_ms", settings.reconnectMinMs, 10, 3600000, error) ||
        !CheckRange("reconnect_max_ms", settings.reconnectMaxMs, settings.reconnectMinMs, 3600000, error) ||
        !CheckRange("trace_keep_days", settings.traceKeepDays, 0, 36500, error)) {
        return false;
    }
    if (!IsExchangeName(settings.exchange)) {
        error = "exchange must be 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit, not '" +
                settings.exchange + "'";
        return false;
    }
    if (!CheckServeSettings(settings.serve, error)) {
        return false;
    }
    if (settings.loginText1.size() > kLoginTextLimit || settings.loginText2.size() > kLoginTextLimit) {
        error = "a login text is longer than 255 bytes";
        return false;
    }
    // The rules are checked together with the tariff, so this needs the merged settings and not a
    // single table of the file.
    return CheckAlertSettings(settings.alerts, settings.tariff, error);
}

}  // namespace

// Works in a fixed order: parse, look for secrets, test the mode, apply the keys. When a key is
// refused, those applied before it stay in `settings`, so a caller should pass an object it can
// throw away, as ResolveSettings does.
SettingsFailure ParseSettingsText(const std::string& content, const std::string& path, const unsigned* fileMode,
                                  Settings& settings, std::string& error) {
    toml::table table;
    try {
        table = toml::parse(content, path);
    } catch (const toml::parse_error& failure) {
        // The parser reports where it stopped; the line goes into the message so that the user can
        // find the spot.
        const auto& where = failure.source().begin;
        error = "settings file " + path + ", line " + std::to_string(where.line) + ": " +
                std::string(failure.description());
        return SettingsFailure::Usage;
    }
    bool holdsSecrets = false;
    // The presence of a key is enough; its value and type are not looked at yet.
    for (const char* key : kSecretKeys) {
        holdsSecrets = holdsSecrets || table.contains(key);
    }
    holdsSecrets = holdsSecrets || TomlHoldsAlertSecrets(table);
    // A null fileMode says that the text has no file whose mode could be tested, so the secrets
    // are accepted as they are. SecretFileModeIsSafe has filled in the message when it returns
    // false.
    if (holdsSecrets && fileMode != nullptr && !SecretFileModeIsSafe(path, *fileMode, error)) {
        WipeParsedLoginTexts(table);
        return SettingsFailure::Unsafe;
    }
    // The table is sorted by key, so with two faulty keys the message is about the first in the
    // alphabet, not the first in the file.
    for (const auto& [key, node] : table) {
        if (!ApplyKey(std::string(key.str()), node, settings, error)) {
            // ApplyKey does not know the file, so its name is put in front here: "settings file
            // pbx.toml: 'echo' must be true or false".
            error.insert(0, "settings file " + path + ": ");
            WipeParsedLoginTexts(table);
            return SettingsFailure::Usage;
        }
    }
    WipeParsedLoginTexts(table);
    return SettingsFailure::None;
}

bool SecretFileModeIsSafe(const std::string& path, unsigned mode, std::string& error) {
    // Any permission bit of group or others is too much, not only reading: 0600 leaves 0 and
    // passes, 0640 leaves 040 and is refused.
    if ((mode & (S_IRWXG | S_IRWXO)) == 0) {
        return true;
    }
    char octal[8];
    // The mask drops the file type and keeps the permission bits with set-id and sticky: 0100640
    // is shown as 0640. Four digits and the terminator fit into the buffer.
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    error = "settings file " + path +
            " holds secrets (login texts, a database password, a webhook secret) but its mode " + octal +
            " lets group or others at it; refusing to use it (chmod 600 " + path + ")";
    return false;
}

SettingsFailure ResolveSettings(const SettingsOverrides& commandLine, const std::string& configPath,
                                const EnvironmentLookup& environment, Settings& settings, std::string& error) {
    // No core dump or debugger of another user's may see a login text once
    // one may be read; a process that found none is as it was.
    const bool wasDumpable = prctl(PR_GET_DUMPABLE) == 1;
    prctl(PR_SET_DUMPABLE, 0);
    // All layers go into this scratch object, so after a failure the caller's `settings` is still
    // what it was.
    Settings resolved;
    if (!configPath.empty()) {
        const SettingsFailure failure = LoadFile(configPath, resolved, error);
        if (failure != SettingsFailure::None) {
            ForgetSecrets(resolved);
            return failure;
        }
    }
    // An empty function means that there is no environment layer. A null result leaves the file's
    // text alone, whereas a variable that is set but empty replaces it with an empty text.
    if (environment) {
        if (const char* text = environment("PBXHOST_LOGIN_TEXT_1")) {
            resolved.loginText1 = text;
        }
        if (const char* text = environment("PBXHOST_LOGIN_TEXT_2")) {
            resolved.loginText2 = text;
        }
    }
    // The command line comes last and so wins. Settings without a line here, such as stateDir,
    // keepRecordMessages, the tariff and the secrets, cannot be given on it.
    Override(commandLine.link, resolved.link);
    Override(commandLine.db, resolved.db);
    Override(commandLine.exchange, resolved.exchange);
    resolved.exchangeGiven = resolved.exchangeGiven || commandLine.exchange.has_value();
    Override(commandLine.module, resolved.module);
    Override(commandLine.internalLines, resolved.internalLines);
    Override(commandLine.allowCategory, resolved.allowCategory);
    Override(commandLine.barCategory, resolved.barCategory);
    Override(commandLine.framed, resolved.framed);
    Override(commandLine.echo, resolved.echo);
    Override(commandLine.failFast, resolved.failFast);
    Override(commandLine.readTimeoutMs, resolved.readTimeoutMs);
    Override(commandLine.byteGapMs, resolved.byteGapMs);
    Override(commandLine.maxRetries, resolved.maxRetries);
    Override(commandLine.answerTimeoutSec, resolved.answerTimeoutSec);
    Override(commandLine.reconnectMinMs, resolved.reconnectMinMs);
    Override(commandLine.reconnectMaxMs, resolved.reconnectMaxMs);
    Override(commandLine.traceDir, resolved.traceDir);
    Override(commandLine.traceKeepDays, resolved.traceKeepDays);
    Override(commandLine.serveAddress, resolved.serve.address);
    Override(commandLine.servePort, resolved.serve.port);
    // Checked only after merging, so a bad value in the file does no harm once it is overridden:
    // max_retries = 5000 passes when the command line gives 3.
    if (!CheckValues(resolved, error)) {
        ForgetSecrets(resolved);
        return SettingsFailure::Usage;
    }
    // Must be worked out before `resolved` is wiped below, since it looks at the very texts that
    // the wiping removes.
    const bool holdsSecrets = !resolved.loginText1.empty() || !resolved.loginText2.empty() ||
                              !resolved.dbPassword.empty() || HoldsAlertSecrets(resolved.alerts);
    // The caller's old secrets are wiped first, because the assignment may free or reuse their
    // memory. The assignment copies, so `resolved` still holds secrets of its own and needs wiping
    // afterwards.
    ForgetSecrets(settings);
    settings = resolved;
    ForgetSecrets(resolved);
    // Dumping is allowed again only if it was allowed on entry and no layer brought a secret.
    if (wasDumpable && !holdsSecrets) {
        prctl(PR_SET_DUMPABLE, 1);
    }
    return SettingsFailure::None;
}

// Built from the same arrays the parsers check against, so a key added to kTariffKeys or
// kServeKeys appears here without further work. A table's own name is listed too: "tariff" stands
// beside "tariff.currency".
std::vector<std::string> KnownSettingsKeys() {
    std::vector<std::string> keys(std::begin(kFileKeys), std::end(kFileKeys));
    for (const std::string_view key : kTariffKeys) {
        keys.push_back("tariff." + std::string(key));
    }
    for (const std::string_view key : kServeKeys) {
        keys.push_back("serve." + std::string(key));
    }
    return keys;
}

// The result refers into `settings` and is valid only as long as that object is.
const std::string& DefaultCategory(const Settings& settings, const std::string& command) {
    return command == kAllowCommand ? settings.allowCategory : settings.barCategory;
}

// A new secret field has to be wiped here and counted in ResolveSettings' holdsSecrets; if it is a
// top-level key, it also goes into kSecretKeys.
void ForgetSecrets(Settings& settings) {
    WipeText(settings.loginText1);
    WipeText(settings.loginText2);
    WipeText(settings.dbPassword);
    ForgetAlertSecrets(settings.alerts);
}

void ForgetEnvironmentSecrets() {
    for (const char* name : {"PBXHOST_LOGIN_TEXT_1", "PBXHOST_LOGIN_TEXT_2"}) {
        if (char* value = std::getenv(name)) {
            // Writing through a volatile pointer keeps the compiler from dropping these stores as
            // useless. The loop tests each byte before clearing it, so it runs up to the value's
            // own terminator.
            volatile char* bytes = value;
            for (size_t index = 0; value[index] != '\0'; ++index) {
                bytes[index] = 0;
            }
            unsetenv(name);
        }
    }
}

}  // namespace pbxhost
