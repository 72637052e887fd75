/*
 * Turns the program's arguments into one subcommand's run and an exit code. A table gives each
 * subcommand its options and its handler; RunSubcommand makes a CLI11 parser from each row, and
 * all the parsers write into one shared CommandLine. Values that may override the settings file
 * land in plain holders first, and a list of pending steps copies the given ones into the
 * overrides after parsing and before the handler runs. RunProgram keeps the program log open
 * around all of this.
 */
#include "host/cli/program.h"

#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/cli/command_line.h"
#include "host/cli/subcommands.h"
#include "host/log/program_log.h"
#include "host/runtime/stop_signal.h"

namespace pbxhost {

namespace {

// Given options become overrides once parsing is over; options left out
// leave the settings file and the defaults alone. Each entry points into
// one parse's options and command line, so the list lives as long as they.
using PendingOverrides = std::vector<std::function<void()>>;

// Queues the step that copies `holder` into `target` if the option was given. T is deduced from
// both, so a holder of another type than its override does not compile.
template <typename T>
CLI::Option* OverrideWhenGiven(PendingOverrides& pending, CLI::Option* option, std::optional<T>& target, T& holder) {
    // The option pointer is copied, while `target` and `holder` are captured by reference. Both
    // refer to members of the caller's CommandLine, not to this call's parameters, so the step
    // still works after the return, as long as that object stays where it is.
    pending.push_back([option, &target, &holder] {
        // The count, not the value, tells whether the user spoke. The holder for --read-timeout-ms
        // starts at 0; copied without this test, that 0 would replace the configured wait whenever
        // the option is left out.
        if (option->count() > 0) {
            target = holder;
        }
    });
    return option;
}

// CLI11 parses into `holder`, which keeps its initial value when the option is absent; `target`
// stays unset until the pending step runs.
template <typename T>
CLI::Option* AddOverride(PendingOverrides& pending, CLI::App& app, const std::string& name, std::optional<T>& target,
                         T& holder, const std::string& help) {
    return OverrideWhenGiven(pending, app.add_option(name, holder, help), target, holder);
}

// The flag form of AddOverride. In `names` a leading "!" marks the spelling that stores false, so
// "--no-echo" counts as given and sets the override to false, which can switch off what the
// settings file switched on. With neither spelling the override stays unset.
template <typename T>
CLI::Option* AddFlagOverride(PendingOverrides& pending, CLI::App& app, const std::string& names,
                             std::optional<T>& target, T& holder, const std::string& help) {
    return OverrideWhenGiven(pending, app.add_flag(names, holder, help), target, holder);
}

void AddCommonOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    // The path goes straight into the command line and not through the overrides: it says which
    // settings file to read, so it cannot itself be a setting in that file.
    app.add_option("--config", line.configPath, "settings file (TOML); the command line wins over it");
    AddOverride(pending, app, "--db", line.overrides.db, line.db,
                "the store: a SQLite file (default pbxhost.db, relative to state_dir), or a PostgreSQL URI "
                "(postgresql://USER@HOST:PORT/DBNAME) or keyword string (\"host=... dbname=...\")");
}

// The exchange a host writes for: its calls, its jobs.
void AddExchangeOption(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    // This sets an override, so the settings file can supply the value instead. The listings have
    // an option of the same name that fills the call filter; a subcommand takes one or the other,
    // because CLI11 refuses to add the same name twice to one parser.
    AddOverride(pending, app, "--exchange", line.overrides.exchange, line.exchange,
                "the exchange whose calls and jobs these are (default: the exchange setting, or \"default\")");
}

// Kept apart from AddRunOptions because record and demo take it, while command, which shares the
// run options, does not.
void AddTraceDirectoryOption(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddOverride(pending, app, "--trace-dir", line.overrides.traceDir, line.traceDir,
                "directory of the driver's daily trace files (default: pbxhost's own directory)");
}

// The options that record and command have in common, the two subcommands that run the driver on a
// link. The defaults named in the help are text only: nothing here sets them, so a changed default
// must be changed in the help as well.
void AddRunOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddOverride(pending, app, "--link", line.overrides.link, line.link,
                "serial:DEVICE[,BAUD[,8N1[,rtscts|xonxoff]]] | tcp:HOST:PORT | listen:ADDR:PORT | file:PATH | "
                "sim[:OPTIONS]");
    AddOverride(pending, app, "--module", line.overrides.module, line.module,
                "driver module (default: libpbxdrv.so beside pbxhost, in ../lib or where it is installed)");
    AddOverride(pending, app, "--read-timeout-ms", line.overrides.readTimeoutMs, line.readTimeoutMs,
                "longest wait for a byte the exchange owes: its reply in command mode, every byte in "
                "record mode (default 5000)");
    AddFlagOverride(pending, app, "--fail-fast,!--no-fail-fast", line.overrides.failFast, line.failFast,
                    "a link that cannot be opened at start ends pbxhost (exit 1) instead of being tried again");
    AddOverride(pending, app, "--reconnect-min-ms", line.overrides.reconnectMinMs, line.reconnectMin,
                "first pause before opening a lost link again (default 500)");
    AddOverride(pending, app, "--reconnect-max-ms", line.overrides.reconnectMaxMs, line.reconnectMax,
                "longest pause between attempts (default 30000)");
}

// --csv or --json instead of the table.
void AddListingFormOptions(CLI::App& app, CommandLine& line) {
    CLI::Option* csv = app.add_flag("--csv", line.csv, "as CSV (RFC 4180), for a spreadsheet");
    // CLI11 applies an exclusion in both directions, so giving --csv and --json together is a
    // parse error in either order. With neither, both flags stay false.
    app.add_flag("--json", line.json, "as JSON, one object per line")->excludes(csv);
}

// An empty value filters nothing (the store's CallFilter reads an empty
// member so), and `report --extension "$ROOM"` with an empty $ROOM would
// sum every call: on the command line it is noted, and refused.
void AddCallFilterOption(CLI::App& app, CommandLine& line, const char* name, std::string& target, const char* help) {
    // The callback runs for each value during parsing. It holds `line` by reference and `name` as
    // a bare pointer, so the name must outlive the parse; the callers pass string literals.
    app.add_option(name, target, help)->each([&line, name](const std::string& value) {
        // The first empty option is kept: with --from "" --to "" the name noted is --from. Parsing
        // itself goes on, and the refusal is left to whoever reads emptyFilterOption.
        if (value.empty() && line.emptyFilterOption.empty()) {
            line.emptyFilterOption = name;
        }
    });
}

// A listing's filter: the rows of one exchange (a store may hold many).
void AddExchangeFilterOption(CLI::App& app, CommandLine& line) {
    AddCallFilterOption(app, line, "--exchange", line.filter.exchange,
                        "only the rows of this exchange (default: every exchange's; a column names it when there "
                        "are several)");
}

// Every option here goes through AddCallFilterOption, so an empty value is noted for each. A new
// filter added with a plain add_option would let an empty value pass as no filter.
void AddCallFilterOptions(CLI::App& app, CommandLine& line) {
    AddCallFilterOption(app, line, "--from", line.filter.fromDate,
                        "only calls that started on this day (YYYY-MM-DD, local time) or later");
    AddCallFilterOption(app, line, "--to", line.filter.toDate,
                        "only calls that started on this day (YYYY-MM-DD) or earlier");
    AddCallFilterOption(app, line, "--extension", line.filter.extension, "only calls from this extension");
    AddCallFilterOption(app, line, "--number-prefix", line.filter.numberPrefix,
                        "only calls to numbers that start with this");
    AddExchangeFilterOption(app, line);
}

// A scoped enum does not convert to int by itself; this is the one place where the program's codes
// become the process's number.
int Exit(ExitCode code) { return static_cast<int>(code); }

// What was not expected may be a login text typed where it does not
// belong: the options are named, other arguments only counted.
std::string DescribeUnexpected(const std::vector<std::string>& arguments) {
    // For "--login-text=abc xyz" the option part becomes "--login-text", one other argument is
    // counted, and the hint about login texts is added. Neither "abc" nor "xyz" is printed.
    std::string options;
    size_t others = 0;
    bool namesLogin = false;
    for (const std::string& argument : arguments) {
        // A lone "-" is not an option name, so it is counted with the other arguments.
        if (argument.size() > 1 && argument[0] == '-') {
            // Cutting at "=" drops an attached value. Without "=", find gives npos and the whole
            // argument is kept as the name.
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
    // Any uncounted-for plain argument brings the hint too, since it may be the value that
    // followed a login option.
    if (namesLogin || others > 0) {
        text += "; login texts are read only from the settings file or the environment";
    }
    return text + "; see --help";
}

// One subcommand: its name and description for --help, the options it
// takes, and what runs it. The table is the one list of subcommands, for
// parsing, for --help and for the message that names them.
struct Subcommand {
    const char* name;
    const char* description;
    // Called once for each row before parsing, whichever subcommand is then chosen, so it may only
    // register options and must not act on `line`.
    void (*addOptions)(PendingOverrides& pending, CLI::App& app, CommandLine& line);
    // Called for the chosen row alone, after the pending overrides are applied.
    ExitCode (*run)(const CommandLine& line);
};

// Record mode adds what concerns stored calls and trace files to the shared options; the framing
// flag has a negative form so that it can also undo the settings file.
void AddRecordOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddExchangeOption(pending, app, line);
    AddRunOptions(pending, app, line);
    AddFlagOverride(pending, app, "--framed,!--no-framed", line.overrides.framed, line.framed,
                    "record text arrives in STX/length/ETX frames");
    AddOverride(pending, app, "--internal-lines", line.overrides.internalLines, line.internalLines,
                "tie trunks whose outgoing calls are not stored, e.g. \"12,13\"");
    AddTraceDirectoryOption(pending, app, line);
    AddOverride(pending, app, "--trace-keep-days", line.overrides.traceKeepDays, line.traceKeepDays,
                "keep the trace files of that many days, today's included, and remove older ones at start "
                "and once a day (default 0: keep all)");
}

void AddCommandOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddExchangeOption(pending, app, line);
    AddRunOptions(pending, app, line);
    // Written straight into the command line, as it describes this one run and has no counterpart
    // among the overrides.
    app.add_flag("--until-idle", line.untilIdle, "end once no job is waiting or outstanding");
    AddOverride(pending, app, "--max-retries", line.overrides.maxRetries, line.maxRetries,
                "answer time-outs after which a job is still sent again (default 2)");
    AddOverride(pending, app, "--answer-timeout", line.overrides.answerTimeoutSec, line.answerTimeout,
                "seconds to wait for the exchange's answer (default 10)");
    AddOverride(pending, app, "--byte-gap-ms", line.overrides.byteGapMs, line.byteGapMs,
                "how long a read waits once the exchange owes nothing more (default 100)");
    AddFlagOverride(pending, app, "--echo,!--no-echo", line.overrides.echo, line.echo,
                    "the exchange echoes every byte sent to it");
}

void AddQueueJobOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddExchangeOption(pending, app, line);
    app.add_option("extension", line.extension, "the extension (directory number)")->required();
    // Not an override, because the default depends on whether the job allows or bars. The callback
    // sets categoryGiven even for an empty value, so an empty category can be told from one left
    // out.
    app.add_option("--category", line.category,
                   "category to send (default: the allow_category or bar_category setting)")
        ->each([&line](const std::string&) { line.categoryGiven = true; });
}

void AddCallsOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddListingFormOptions(app, line);
    AddCallFilterOptions(app, line);
}

void AddJobsOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddListingFormOptions(app, line);
    AddExchangeFilterOption(app, line);
}

// Takes all the options of the calls listing and adds the grouping, so both select calls by the
// same rules.
void AddReportOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCallsOptions(pending, app, line);
    CLI::Option* perDay = app.add_flag("--per-day", line.perDay, "one line per day and calling number");
    app.add_flag("--per-month", line.perMonth, "one line per month and calling number")->excludes(perDay);
    // The exclusions are looked up by name at once, and CLI11 throws if the option is unknown.
    // AddCallsOptions must therefore have added --from and --to to this parser already. A value
    // other than day or month fails the parse and ends in the usage code.
    app.add_option("--previous", line.previous, "only the calls of yesterday (day) or of last month (month)")
        ->check(CLI::IsMember({"day", "month"}))
        ->excludes("--from")
        ->excludes("--to");
    app.add_option("--mail", line.mailRecipients,
                   "mail the report, with its CSV attached, to the recipients named NAME in the settings "
                   "file's [mail.recipients], instead of printing it");
}

// Reuses the call filter's two date members. That cannot clash with the calls listing, because one
// run has one subcommand.
void AddAlertsOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddListingFormOptions(app, line);
    app.add_option("--from", line.filter.fromDate, "only alerts said on this day (YYYY-MM-DD, local time) or later");
    app.add_option("--to", line.filter.toDate, "only alerts said on this day (YYYY-MM-DD) or earlier");
    app.add_option("--rule", line.alertRule, "only the alerts of this rule");
}

void AddImportTraceOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddExchangeOption(pending, app, line);
    // Added singly, since the link and reconnection options of AddRunOptions have no use when the
    // input is files.
    AddOverride(pending, app, "--module", line.overrides.module, line.module, "driver module");
    AddOverride(pending, app, "--internal-lines", line.overrides.internalLines, line.internalLines,
                "tie trunks whose outgoing calls are not stored, e.g. \"12,13\"");
    // The target is a vector, so several files may follow; being required, at least one must.
    app.add_option("files", line.traceFiles, "trace files, named YYYYMMDD-comm.trace")->required();
}

void AddMigrateOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddExchangeOption(pending, app, line);
    // Here --to names a store, while in the listings it is a date. Each parser has its own
    // options, so the shared name is no conflict.
    app.add_option("--to", line.migrateTo,
                   "copy the SQLite store (--db) into this PostgreSQL store, which is made or brought up to date "
                   "first; run again, only what is new is copied");
}

// Leaves out --db, which AddCommonOptions would bring: the demo works on a database file of its
// own, kDemoDatabase.
void AddDemoOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    app.add_option("--config", line.configPath, "settings file (TOML)");
    AddOverride(pending, app, "--module", line.overrides.module, line.module, "driver module");
    AddTraceDirectoryOption(pending, app, line);
}

void AddServeOptions(PendingOverrides& pending, CLI::App& app, CommandLine& line) {
    AddCommonOptions(pending, app, line);
    AddExchangeOption(pending, app, line);
    AddOverride(pending, app, "--address", line.overrides.serveAddress, line.serveAddress,
                "address to listen on (default: serve.address, or 127.0.0.1)");
    AddOverride(pending, app, "--port", line.overrides.servePort, line.servePort,
                "port to listen on (default: serve.port, or 8080)");
}

// Shared by passwd and token. The role is stored as typed and stays empty when the option is left
// out; parsing does not check it.
void AddAccountOptions(CLI::App& app, CommandLine& line) {
    app.add_option("--config", line.configPath, "settings file (TOML): its serve.users_file and state_dir");
    app.add_option("--role", line.role, "viewer (reads) or clerk (also allows and bars); default viewer");
    app.add_flag("--remove", line.remove, "remove it instead");
}

// The pending list is unused here and in AddTokenOptions, as these options write straight into
// `line`. The parameter stays because the table's function pointer requires this signature.
void AddPasswdOptions(PendingOverrides&, CLI::App& app, CommandLine& line) {
    app.add_option("user", line.account, "the user's name")->required();
    AddAccountOptions(app, line);
}

void AddTokenOptions(PendingOverrides&, CLI::App& app, CommandLine& line) {
    app.add_option("name", line.account, "the name of the system that holds the token")->required();
    AddAccountOptions(app, line);
}

// The handlers below fix the extra argument of a shared function, so that each fits the table's
// `run`, which takes the command line alone.
ExitCode RunRecord(const CommandLine& line) { return RunDriverSubcommand(line, false); }
ExitCode RunCommand(const CommandLine& line) { return RunDriverSubcommand(line, true); }
ExitCode RunAllow(const CommandLine& line) { return QueueJobSubcommand(line, kAllowCommand); }
ExitCode RunBar(const CommandLine& line) { return QueueJobSubcommand(line, kBarCommand); }
ExitCode RunCalls(const CommandLine& line) { return ShowListingSubcommand(line, Listing::Calls); }
ExitCode RunJobs(const CommandLine& line) { return ShowListingSubcommand(line, Listing::Jobs); }
ExitCode RunReport(const CommandLine& line) { return ShowListingSubcommand(line, Listing::Report); }
ExitCode RunAlerts(const CommandLine& line) { return ShowListingSubcommand(line, Listing::Alerts); }

// The order of the rows matters: RunSubcommand pairs parsers with rows by index, and
// SubcommandNames puts "or" before the last one. A new subcommand needs a row here and its two
// functions, nothing else in the parsing.
constexpr Subcommand kSubcommands[] = {
    {"record", "store the exchange's call records", AddRecordOptions, RunRecord},
    {"command", "send the queued allow and bar jobs to the exchange", AddCommandOptions, RunCommand},
    {"allow", "queue a job that allows the external line of an extension", AddQueueJobOptions, RunAllow},
    {"bar", "queue a job that bars the external line of an extension", AddQueueJobOptions, RunBar},
    {"calls", "list the stored calls, with their cost", AddCallsOptions, RunCalls},
    {"jobs", "list the jobs, their state and how each ended", AddJobsOptions, RunJobs},
    {"report", "calls, duration, pulses and cost per calling number", AddReportOptions, RunReport},
    {"alerts", "list the alerts said, with their rule, severity and subject", AddAlertsOptions, RunAlerts},
    {"import-trace", "store the calls of the driver's trace files again, each call once however often imported",
     AddImportTraceOptions, ImportTraceSubcommand},
    {"migrate",
     "bring the store to this pbxhost's schema (record and command also do it when they start), or copy a SQLite "
     "store into PostgreSQL",
     AddMigrateOptions, MigrateSubcommand},
    {"serve", "serve the web console, the JSON API and the metrics over the store", AddServeOptions, ServeSubcommand},
    {"passwd", "set a console user's password (read from standard input) and role", AddPasswdOptions, PasswdSubcommand},
    {"token", "make an API token for another system, printed once", AddTokenOptions, TokenSubcommand},
    {"demo", "record calls and send jobs with the built-in simulated exchange, in a fresh pbxhost-demo.db here",
     AddDemoOptions, DemoSubcommand},
};

// "record, command, ... or demo"
std::string SubcommandNames() {
    std::string names;
    const size_t count = std::size(kSubcommands);
    for (size_t index = 0; index < count; ++index) {
        // The first name gets no separator, even if it is also the last. Three names a, b and c
        // give "a, b or c".
        names += index == 0 ? "" : index + 1 == count ? " or " : ", ";
        names += kSubcommands[index].name;
    }
    return names;
}

int RunSubcommand(int argc, char** argv) {
    // The handlers are installed only once the stop signal has been set up; if that fails, the run
    // ends before anything is parsed.
    if (!InitStopSignal()) {
        return Exit(Complain("cannot set up the stop signal", ExitCode::Failure));
    }
    InstallStopHandlers();
    MakeDriverPausesStoppable();

    CLI::App app{
        "pbxhost: runs the pbxdrv telephone-exchange driver and keeps its call records and jobs in SQLite or "
        "PostgreSQL"};
    // Exactly one subcommand: the shared CommandLine and the search for the parsed one below both
    // rely on it.
    app.require_subcommand(1, 1);
    app.get_formatter()->column_width(34);
    // The two strings are joined at compile time, so PBX_VERSION must be a string literal.
    app.set_version_flag("--version", "pbxhost " PBX_VERSION, "print pbxhost's version and end");
    // The parsers keep references to this object's members, so it must not be replaced or moved
    // before the handler has run.
    CommandLine line;
    PendingOverrides pending;
    std::vector<CLI::App*> parsers;
    for (const Subcommand& subcommand : kSubcommands) {
        CLI::App* parser = app.add_subcommand(subcommand.name, subcommand.description);
        subcommand.addOptions(pending, *parser, line);
        parsers.push_back(parser);
    }

    // Without a subcommand first, CLI11 would only say that one is required.
    if (argc > 1) {
        // Options before the subcommand are turned away too: "--db x.db calls" stops here because
        // "--db" is no subcommand. The message does not repeat the argument. With no argument at
        // all, the check is skipped and parse reports the missing subcommand.
        const std::string first = argv[1];
        const bool help = first == "-h" || first == "--help" || first == "--help-all" || first == "--version";
        // With a filter, get_subcommands searches all the registered subcommands; without one it
        // would give those already parsed, and none is yet.
        const std::vector<CLI::App*> known =
            app.get_subcommands([&first](CLI::App* sub) { return sub->check_name(first); });
        if (!help && known.empty()) {
            return Exit(Complain("the first argument must be a subcommand: " + SubcommandNames() + "; see --help",
                                 ExitCode::Usage));
        }
    }
    // Success and ExtrasError both derive from ParseError, and the first handler that fits is
    // taken, so the general one must come last.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& helpOrVersion) {
        // Help and version requests arrive as exceptions; app.exit prints the text and returns 0.
        return app.exit(helpOrVersion);
    } catch (const CLI::ExtrasError&) {
        // app.exit is avoided here because CLI11's own message would print the unexpected
        // arguments in full. Passing true also collects those left over in the subcommand's
        // parser.
        return Exit(Complain(DescribeUnexpected(app.remaining(true)), ExitCode::Usage));
    } catch (const CLI::ParseError& failure) {
        // Called for its printed message; CLI11's own number is dropped in favour of the program's
        // usage code.
        app.exit(failure);
        return Exit(ExitCode::Usage);
    }
    // The list holds steps from every subcommand's parser, several for the same override, such as
    // --db. Options of the parsers not chosen have a count of 0, so their steps change nothing.
    for (const auto& apply : pending) {
        apply();
    }
    for (size_t index = 0; index < parsers.size(); ++index) {
        if (parsers[index]->parsed()) {
            return Exit(kSubcommands[index].run(line));
        }
    }
    // A fallback to satisfy the return type: parse already throws when no subcommand was given.
    return Exit(ExitCode::Usage);
}

}  // namespace

// RunSubcommand hands back its failures as codes instead of ending the process, so each of its
// returns leads through the log's stop.
int RunProgram(int argc, char** argv) {
    // Every line printed from here on goes through the one log writer;
    // whatever it still holds is written before the program's code is returned.
    StartProgramLog();
    const int code = RunSubcommand(argc, argv);
    StopProgramLog();
    return code;
}

}  // namespace pbxhost
