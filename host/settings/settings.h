// pbxhost's settings: the command line over a TOML file over the defaults.
// The two login texts and the database password are secrets: they come
// only from the file (the login texts also from the environment), never
// from the command line, and are never shown or stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/alerts/alert_rules.h"
#include "host/billing/tariff.h"
#include "host/text/wiped_text.h"

namespace pbxhost {

// What `pbxhost serve` takes from the settings file's [serve] table: where
// it listens, its certificate, its users file and its limits.
struct ServeSettings {
    std::string address = "127.0.0.1";
    int port = 8080;
    // TLS from this certificate (PEM, with its chain) and key; both empty:
    // plain HTTP, which serve offers on a loopback address only.
    std::string tlsCertificate;
    std::string tlsKey;
    // The console's users and API tokens (written by pbxhost passwd and
    // pbxhost token), relative to state_dir when relative. A missing file:
    // no users, and serve gives read-only pages on loopback alone.
    std::string usersFile = "console-users.toml";
    int workers = 8;              // threads answering requests
    int maxConnections = 64;      // open connections, those waiting for a worker included
    int requestSeconds = 5;       // a whole request must arrive within this
    int answerSeconds = 60;       // and its answer, a download too, be sent within this
    int maxRequestBytes = 65536;  // a request's head and body together
    int sessionMinutes = 480;     // a login lasts this long
    int silentAfterSeconds = 30;  // a host whose status row is older is shown as silent

    bool operator==(const ServeSettings&) const = default;
};

// False with a message when a value lies outside its range.
bool CheckServeSettings(const ServeSettings& serve, std::string& error);

struct Settings {
    std::string link;  // see link.h; no default
    // The store: a SQLite file (relative to state_dir when relative) or a
    // PostgreSQL server's URI or keyword string.
    std::string db = "pbxhost.db";
    // Where a relative db path lies; empty: the current directory.
    std::string stateDir;
    // The exchange this pbxhost serves, stored with every row it writes:
    // letters, digits, '.', '_' and '-', at most 64.
    std::string exchange = "default";
    std::string module;  // empty: found beside the program
    bool framed = false;
    std::string internalLines;  // tie trunks, e.g. "12,13"
    // Record mode: the driver's reports of each line and call are kept in
    // the store too, not only in the log (its warnings always are).
    bool keepRecordMessages = false;
    // Longest wait for a byte the exchange owes: in command mode its reply
    // to a line pbxhost sent, up to its prompt; in record mode every byte,
    // so a record line that pauses is not cut.
    int readTimeoutMs = 5000;
    // Command mode: how long a read waits once the exchange owes nothing
    // (the drains, the link check's probes).
    int byteGapMs = 100;
    int maxRetries = 2;
    int answerTimeoutSec = 10;
    bool echo = false;
    std::string allowCategory = "1";
    std::string barCategory = "5";
    // A link that cannot be opened at start ends the program instead of
    // being tried again like a lost one (for scripts).
    bool failFast = false;
    bool exchangeGiven = false;  // `exchange` came from the file or the command line, not the default
    int reconnectMinMs = 500;
    int reconnectMaxMs = 30000;
    std::string traceDir;    // record mode's trace files; empty: beside the program
    int traceKeepDays = 0;   // trace files of that many days are kept; 0: all
    std::string loginText1;  // secret
    std::string loginText2;  // secret
    // A PostgreSQL server's password for the role of `db`; secret. Empty:
    // libpq's own sources (PGPASSFILE, ~/.pgpass, a service entry).
    std::string dbPassword;
    Tariff tariff;         // the file's [tariff]; none: every call unpriced
    AlertSettings alerts;  // the file's [[alert]] rules and their destinations; a webhook secret is secret
    ServeSettings serve;   // the file's [serve]: pbxhost serve

    bool operator==(const Settings&) const = default;
};

// What the command line gave; unset options leave the lower layers alone.
struct SettingsOverrides {
    std::optional<std::string> link, db, module, internalLines, allowCategory, barCategory, traceDir, exchange,
        serveAddress;
    std::optional<bool> framed, echo, failFast;
    std::optional<int> readTimeoutMs, byteGapMs, maxRetries, answerTimeoutSec, reconnectMinMs, reconnectMaxMs,
        traceKeepDays, servePort;
};

enum class SettingsFailure {
    None,
    Usage,   // the file cannot be read or holds something wrong: exit 2
    Unsafe,  // the file holds secrets and others may read it: exit 1
};

using EnvironmentLookup = std::function<const char*(const char* name)>;

// Reads `configPath` (none when empty), then the login texts of the
// environment (PBXHOST_LOGIN_TEXT_1, PBXHOST_LOGIN_TEXT_2, which win over
// the file), then the command line. Checks the values' ranges. The process
// is made non-dumpable (no core file, no ptrace but root's) before anything
// is read, and stays so for good once a secret (a login text, the database
// password) was found: copies the program cannot reach (freed buffers) may
// outlive the wiping.
SettingsFailure ResolveSettings(const SettingsOverrides& commandLine, const std::string& configPath,
                                const EnvironmentLookup& environment, Settings& settings, std::string& error);

// Applies the keys of a settings file's text (`path` names it in messages)
// on top of `settings`. With `fileMode` (the mode of the file the text came
// from), a text holding secrets in a file that others may read is
// refused (Unsafe) before any of it is used. Usage, with a message, for
// text that is not TOML, an unknown key or a value of the wrong type; no
// message shows a secret. Ranges are checked by ResolveSettings.
SettingsFailure ParseSettingsText(const std::string& content, const std::string& path, const unsigned* fileMode,
                                  Settings& settings, std::string& error);

// Every key a settings file may hold: the top-level keys, and the keys of a
// table as TABLE.KEY ("tariff.currency"). The parser refuses any other key.
// docs/settings-keys.toml documents each of them, and the settings test
// holds the two lists together.
std::vector<std::string> KnownSettingsKeys();

// False (with the message) when a file holding secrets may be read or
// changed by anyone but its owner.
bool SecretFileModeIsSafe(const std::string& path, unsigned mode, std::string& error);

// Overwrites the secrets before the memory is given back.
void ForgetSecrets(Settings& settings);
// Overwrites the login texts' environment variables in place and removes
// them, once they have been read.
void ForgetEnvironmentSecrets();

// The driver's command codes for allowing and barring an extension's external line.
inline constexpr char kAllowCommand[] = "66";
inline constexpr char kBarCommand[] = "67";

// A job's category when none is given: allow_category for an allow job,
// bar_category for any other.
const std::string& DefaultCategory(const Settings& settings, const std::string& command);

}  // namespace pbxhost
