// What the command line gave, as the subcommands read it, and how the
// program tells its caller what came of it.
#pragma once

#include <string>
#include <vector>

#include "host/settings/settings.h"
#include "host/store/calls.h"

namespace pbxhost {

struct CommandLine {
    std::string configPath;
    SettingsOverrides overrides;
    // Holders for the values CLI11 parses before they become overrides.
    std::string link, db, module, internalLines, category, traceDir, exchange;
    int readTimeoutMs = 0, byteGapMs = 0, maxRetries = 0, answerTimeout = 0, reconnectMin = 0, reconnectMax = 0,
        traceKeepDays = 0;
    bool framed = false, echo = false, failFast = false, untilIdle = false, categoryGiven = false;
    std::string extension;  // allow and bar: the job's extension
    // The listings: their form, and which calls they show.
    bool csv = false, json = false, perDay = false, perMonth = false;
    CallFilter filter;
    std::string emptyFilterOption;        // the first filter option given an empty value, which is refused
    std::string alertRule;                // alerts: only this rule's
    std::string previous;                 // report: "day" or "month", the one before today's
    std::string mailRecipients;           // report: mailed to these recipients of the settings file
    std::vector<std::string> traceFiles;  // import-trace
    std::string migrateTo;                // migrate: the PostgreSQL store to copy the SQLite store into
    // serve: where it listens; passwd and token: the account, its role, or its removal.
    std::string serveAddress;
    int servePort = 0;
    std::string account;
    std::string role;
    bool remove = false;
};

// The program's exit codes.
enum class ExitCode {
    Done = 0,     // also after SIGINT or SIGTERM
    Failure = 1,  // a database, module or link that cannot be opened or used, or an unsafe settings file
    Usage = 2,    // an unknown subcommand, option, link or value; a settings file missing or not valid TOML
};

// Prints "pbxhost: message" on standard error and gives `code` back.
ExitCode Complain(const std::string& message, ExitCode code);

}  // namespace pbxhost
