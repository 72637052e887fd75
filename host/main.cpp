// pbxhost: runs the pbxdrv driver on a link to a telephone exchange and
// keeps what it reports in SQLite.
//
// Exit codes: 0 done (also after SIGINT or SIGTERM); 1 the database, the
// driver module, the link or an unsafe settings file; 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <CLI/CLI.hpp>

#include "host/demo.h"
#include "host/session.h"
#include "host/stop_signal.h"
#include "host/tables.h"

namespace {

using namespace pbxhost;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Complain(const std::string& message, int code) {
    std::fprintf(stderr, "pbxhost: %s\n", message.c_str());
    return code;
}

// Given options become overrides once parsing is over; options left out
// leave the settings file and the defaults alone.
std::vector<std::function<void()>> pendingOverrides;

template <typename T>
CLI::Option* OverrideWhenGiven(CLI::Option* option, std::optional<T>& target, T& holder) {
    pendingOverrides.push_back([option, &target, &holder] {
        if (option->count() > 0) {
            target = holder;
        }
    });
    return option;
}

template <typename T>
CLI::Option* AddOverride(CLI::App& app, const std::string& name, std::optional<T>& target, T& holder,
                         const std::string& help) {
    return OverrideWhenGiven(app.add_option(name, holder, help), target, holder);
}

template <typename T>
CLI::Option* AddFlagOverride(CLI::App& app, const std::string& names, std::optional<T>& target, T& holder,
                             const std::string& help) {
    return OverrideWhenGiven(app.add_flag(names, holder, help), target, holder);
}

struct CommandLine {
    std::string configPath;
    SettingsOverrides overrides;
    // Holders for the values CLI11 parses before they become overrides.
    std::string link, db, module, internalLines, category;
    int readTimeoutMs = 0, maxRetries = 0, answerTimeout = 0, reconnectMin = 0, reconnectMax = 0;
    bool framed = false, echo = false, untilIdle = false, csv = false, perDay = false, categoryGiven = false;
    std::string extension;
};

void AddCommonOptions(CLI::App& app, CommandLine& line) {
    app.add_option("--config", line.configPath, "settings file (TOML); the command line wins over it");
    AddOverride(app, "--db", line.overrides.db, line.db, "SQLite database (default pbxhost.db)");
}

void AddRunOptions(CLI::App& app, CommandLine& line) {
    AddOverride(app, "--link", line.overrides.link, line.link,
                "serial:DEVICE[,BAUD[,8N1[,rtscts|xonxoff]]] | tcp:HOST:PORT | listen:ADDR:PORT | file:PATH | "
                "sim[:OPTIONS]");
    AddOverride(app, "--module", line.overrides.module, line.module,
                "driver module (default libpbxdrv.so beside pbxhost or in ../lib)");
    AddOverride(app, "--read-timeout-ms", line.overrides.readTimeoutMs, line.readTimeoutMs,
                "longest wait for one byte (default 1000)");
    AddOverride(app, "--reconnect-min-ms", line.overrides.reconnectMinMs, line.reconnectMin,
                "first pause before opening a lost link again (default 500)");
    AddOverride(app, "--reconnect-max-ms", line.overrides.reconnectMaxMs, line.reconnectMax,
                "longest pause between attempts (default 30000)");
}

// What was not expected may be a login text typed where it does not
// belong: the options are named, other arguments only counted.
std::string DescribeUnexpected(const std::vector<std::string>& arguments) {
    std::string options;
    size_t others = 0;
    bool namesLogin = false;
    for (const std::string& argument : arguments) {
        if (argument.size() > 1 && argument[0] == '-') {
            const std::string name = argument.substr(0, argument.find('='));
            options += (options.empty() ? "" : " ") + name;
            namesLogin = namesLogin || name.find("login") != std::string::npos;
        } else {
            ++others;
        }
    }
    std::string text = "unexpected on the command line: " + options;
    if (others > 0) {
        text += (options.empty() ? "" : " and ") + std::to_string(others) + " other argument" +
                (others == 1 ? "" : "s") + " (not shown)";
    }
    if (namesLogin || others > 0) {
        text += "; login texts are read only from the settings file or the environment";
    }
    return text + "; see --help";
}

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

int RunDriver(const CommandLine& line, bool commandMode) {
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
    if (!LoadDriverModule(settings.module, module, error)) {
        return Complain(error, kExitFailure);
    }
    Host host;
    if (const int code = OpenDatabase(settings, host.store)) {
        UnloadDriverModule(module);
        return code;
    }
    host.settings = settings;
    ForgetSecrets(settings);
    host.commandMode = commandMode;
    host.untilIdle = line.untilIdle;
    const int code = RunDriverOnLink(host, target, module);
    CloseStore(host.store);
    UnloadDriverModule(module);
    return code;
}

int Queue(const CommandLine& line, const char* command) {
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

int Show(const CommandLine& line, const std::string& what) {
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
    if (what == "calls") {
        shown = PrintCalls(store, line.csv, stdout, error);
    } else if (what == "jobs") {
        shown = PrintJobs(store, stdout, error);
    } else {
        shown = PrintReport(store, line.perDay, stdout, error);
    }
    CloseStore(store);
    return shown ? 0 : Complain(error, kExitFailure);
}

int Demo(const CommandLine& line) {
    Settings settings;
    if (const int code = LoadSettings(line, settings)) {
        return code;
    }
    DriverModule module;
    std::string error;
    if (!LoadDriverModule(settings.module, module, error)) {
        ForgetSecrets(settings);
        return Complain(error, kExitFailure);
    }
    const int code = RunDemo(settings, module);
    ForgetSecrets(settings);
    UnloadDriverModule(module);
    return code;
}

}  // namespace

int RunProgram(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!InitStopSignal()) {
        return Complain("cannot set up the stop signal", kExitFailure);
    }
    InstallStopHandlers();

    CLI::App app{"pbxhost: runs the pbxdrv telephone-exchange driver and keeps its call records and jobs in SQLite"};
    app.require_subcommand(1, 1);
    CommandLine line;

    CLI::App* record = app.add_subcommand("record", "store the exchange's call records");
    AddCommonOptions(*record, line);
    AddRunOptions(*record, line);
    AddFlagOverride(*record, "--framed,!--no-framed", line.overrides.framed, line.framed,
                    "record text arrives in STX/length/ETX frames");
    AddOverride(*record, "--internal-lines", line.overrides.internalLines, line.internalLines,
                "tie trunks whose outgoing calls are not stored, e.g. \"12,13\"");

    CLI::App* command = app.add_subcommand("command", "send the queued allow and bar jobs to the exchange");
    AddCommonOptions(*command, line);
    AddRunOptions(*command, line);
    command->add_flag("--until-idle", line.untilIdle, "end once no job is waiting or outstanding");
    AddOverride(*command, "--max-retries", line.overrides.maxRetries, line.maxRetries,
                "answer time-outs after which a job is still sent again (default 2)");
    AddOverride(*command, "--answer-timeout", line.overrides.answerTimeoutSec, line.answerTimeout,
                "seconds to wait for the exchange's answer (default 10)");
    AddFlagOverride(*command, "--echo,!--no-echo", line.overrides.echo, line.echo,
                    "the exchange echoes every byte sent to it");

    CLI::App* allow = app.add_subcommand("allow", "queue a job that allows the external line of an extension");
    CLI::App* bar = app.add_subcommand("bar", "queue a job that bars the external line of an extension");
    for (CLI::App* queue : {allow, bar}) {
        AddCommonOptions(*queue, line);
        queue->add_option("extension", line.extension, "the extension (directory number)")->required();
        queue->add_option("--category", line.category,
                          "category to send (default: the allow_category or bar_category setting)")
            ->each([&line](const std::string&) { line.categoryGiven = true; });
    }

    CLI::App* calls = app.add_subcommand("calls", "list the stored calls");
    AddCommonOptions(*calls, line);
    calls->add_flag("--csv", line.csv, "as CSV");
    CLI::App* jobs = app.add_subcommand("jobs", "list the jobs and their state");
    AddCommonOptions(*jobs, line);
    CLI::App* report = app.add_subcommand("report", "calls, duration and pulses per calling number");
    AddCommonOptions(*report, line);
    report->add_flag("--per-day", line.perDay, "one line per day and calling number");

    CLI::App* demo = app.add_subcommand("demo", "record calls and send jobs with the built-in simulated exchange, "
                                                "in a fresh pbxhost-demo.db here");
    demo->add_option("--config", line.configPath, "settings file (TOML)");
    AddOverride(*demo, "--module", line.overrides.module, line.module, "driver module");

    // Without a subcommand first, CLI11 would only say that one is required.
    if (argc > 1) {
        const std::string first = argv[1];
        const bool help = first == "-h" || first == "--help" || first == "--help-all";
        const std::vector<CLI::App*> known = app.get_subcommands([&first](CLI::App* sub) { return sub->check_name(first); });
        if (!help && known.empty()) {
            return Complain("the first argument must be a subcommand: record, command, allow, bar, calls, jobs, "
                            "report or demo; see --help",
                            kExitUsage);
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ExtrasError&) {
        return Complain(DescribeUnexpected(app.remaining(true)), kExitUsage);
    } catch (const CLI::ParseError& failure) {
        app.exit(failure);
        return kExitUsage;
    }
    for (const auto& apply : pendingOverrides) {
        apply();
    }

    if (record->parsed()) return RunDriver(line, false);
    if (command->parsed()) return RunDriver(line, true);
    if (allow->parsed()) return Queue(line, kAllowCommand);
    if (bar->parsed()) return Queue(line, kBarCommand);
    if (calls->parsed()) return Show(line, "calls");
    if (jobs->parsed()) return Show(line, "jobs");
    if (report->parsed()) return Show(line, "report");
    if (demo->parsed()) return Demo(line);
    return kExitUsage;
}

int main(int argc, char** argv) {
    // Nothing should throw this far; if something does, say so instead of
    // ending with an uncaught exception.
    try {
        return RunProgram(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pbxhost: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "pbxhost: unexpected failure\n");
    }
    return 1;
}
