// What the command line gave, as the subcommands read it, and how the
// program tells its caller what came of it.
#pragma once

#include <string>

#include "host/settings/settings.h"

namespace pbxhost {

struct CommandLine {
    std::string configPath;
    SettingsOverrides overrides;
    // Holders for the values CLI11 parses before they become overrides.
    std::string link, db, module, internalLines, category;
    int readTimeoutMs = 0, maxRetries = 0, answerTimeout = 0, reconnectMin = 0, reconnectMax = 0;
    bool framed = false, echo = false, untilIdle = false, csv = false, perDay = false, categoryGiven = false;
    std::string extension;
};

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints "pbxhost: message" on standard error and gives `code` back.
int Complain(const std::string& message, int code);

}  // namespace pbxhost
