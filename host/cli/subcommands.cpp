#include "host/cli/subcommands.h"

#include <cstdio>
#include <cstdlib>

#include "host/cli/demo.h"
#include "host/cli/tables.h"
#include "host/link/link_target.h"
#include "host/session/module_loader.h"
#include "host/session/session.h"
#include "host/store/jobs.h"
#include "host/store/store.h"

namespace pbxhost {

namespace {

int LoadSettings(const CommandLine& line, Settings& settings) {
    std::string error;
    const SettingsFailure failure = ResolveSettings(line.overrides, line.configPath, std::getenv, settings, error);
    if (failure == SettingsFailure::Unsafe) {
        return Complain(error, kExitFailure);
    }
    if (failure == SettingsFailure::Usage) {
        return Complain(error, kExitUsage);
    }
    return 0;
}

int OpenDatabase(const Settings& settings, Store& store) {
    std::string error;
    if (!OpenStore(settings.db, store, error)) {
        return Complain(error, kExitFailure);
    }
    return 0;
}

}  // namespace

int Complain(const std::string& message, int code) {
    std::fprintf(stderr, "pbxhost: %s\n", message.c_str());
    return code;
}

int RunDriverSubcommand(const CommandLine& line, bool commandMode) {
    Settings settings;
    if (const int code = LoadSettings(line, settings)) {
        return code;
    }
    if (settings.link.empty()) {
        return Complain("no link given; use --link or 'link' in the settings file", kExitUsage);
    }
    LinkTarget target;
    std::string error;
    if (!ParseLinkTarget(settings.link, target, error)) {
        return Complain(error, kExitUsage);
    }
    if (!commandMode && target.kind == LinkKind::Sim) {
        // The driver cannot tell framed text from plain; a mismatch only
        // shows as wrong dates or silence, so point it out at once.
        if (target.simFramed != settings.framed) {
            std::fprintf(stderr, "pbxhost: note: the simulated exchange sends %s records but --framed is %s\n",
                         target.simFramed ? "framed" : "plain", settings.framed ? "set" : "not set");
        }
    }
    if (commandMode && target.kind == LinkKind::Sim) {
        // The simulated exchange serves its command port in command mode unless told otherwise.
        target.simOptions = target.simOptions.empty() ? "mode=commands" : "mode=commands," + target.simOptions;
    }
    DriverModule module;
    if (!OpenDriverModule(settings.module, module, error)) {
        return Complain(error, kExitFailure);
    }
    Host host;
    if (const int code = OpenDatabase(settings, host.store)) {
        CloseDriverModule(module);
        return code;
    }
    host.settings = settings;
    ForgetSecrets(settings);
    host.commandMode = commandMode;
    host.untilIdle = line.untilIdle;
    const int code = RunDriverOnLink(host, target, module);
    CloseStore(host.store);
    CloseDriverModule(module);
    return code;
}

int QueueJobSubcommand(const CommandLine& line, const char* command) {
    Settings settings;
    if (const int code = LoadSettings(line, settings)) {
        return code;
    }
    const bool allow = std::string(command) == kAllowCommand;
    if (line.categoryGiven && line.category.empty()) {
        ForgetSecrets(settings);
        return Complain("--category needs a category", kExitUsage);
    }
    const std::string category = line.categoryGiven ? line.category : DefaultCategory(settings, command);
    ForgetSecrets(settings);
    Store store;
    if (const int code = OpenDatabase(settings, store)) {
        return code;
    }
    int64_t id = 0;
    std::string error;
    const bool queued = QueueJob(store, command, line.extension, category, id, error);
    CloseStore(store);
    if (!queued) {
        return Complain(error, kExitFailure);
    }
    std::printf("queued job %lld: %s %s, category %s\n", static_cast<long long>(id), allow ? "allow" : "bar",
                line.extension.c_str(), category.c_str());
    return 0;
}

int ShowListingSubcommand(const CommandLine& line, Listing listing) {
    Settings settings;
    if (const int code = LoadSettings(line, settings)) {
        return code;
    }
    ForgetSecrets(settings);
    Store store;
    std::string error;
    if (!OpenStoreForReading(settings.db, store, error)) {
        return Complain(error, kExitFailure);
    }
    bool shown = false;
    switch (listing) {
        case Listing::Calls: shown = PrintCalls(store, line.csv, stdout, error); break;
        case Listing::Jobs: shown = PrintJobs(store, stdout, error); break;
        case Listing::Report: shown = PrintReport(store, line.perDay, stdout, error); break;
    }
    CloseStore(store);
    return shown ? 0 : Complain(error, kExitFailure);
}

int DemoSubcommand(const CommandLine& line) {
    Settings settings;
    if (const int code = LoadSettings(line, settings)) {
        return code;
    }
    DriverModule module;
    std::string error;
    if (!OpenDriverModule(settings.module, module, error)) {
        ForgetSecrets(settings);
        return Complain(error, kExitFailure);
    }
    const int code = RunDemo(settings, module);
    ForgetSecrets(settings);
    CloseDriverModule(module);
    return code;
}

}  // namespace pbxhost
