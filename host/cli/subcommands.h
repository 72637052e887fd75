// The subcommands, each run over the parsed command line. Each returns the
// program's exit code, after a message on standard error when it is not Done.
#pragma once

#include "host/cli/command_line.h"

namespace pbxhost {

// The database as the store opens it: a relative file path taken from
// state_dir; an absolute path, a "file:" URI or a server's location as it is.
std::string ResolvedDatabase(const Settings& settings);

// record (commandMode false) and command: the driver over the link until a stop.
ExitCode RunDriverSubcommand(const CommandLine& line, bool commandMode);
// allow and bar: queues a job with the driver's command code `command`.
ExitCode QueueJobSubcommand(const CommandLine& line, const char* command);

enum class Listing { Calls, Jobs, Report, Alerts };
// calls, jobs, report and alerts: prints the listing of an existing database
// (report --mail NAME: mails it, with its CSV attached).
ExitCode ShowListingSubcommand(const CommandLine& line, Listing listing);

// import-trace: the calls of trace files stored through the driver, each once.
ExitCode ImportTraceSubcommand(const CommandLine& line);

// migrate: brings the store to this pbxhost's schema, saying from which.
ExitCode MigrateSubcommand(const CommandLine& line);

// serve: the web console and API until a stop.
ExitCode ServeSubcommand(const CommandLine& line);
// passwd: sets a console user's password (read from the terminal or
// standard input) and role in the users file, or removes the user.
ExitCode PasswdSubcommand(const CommandLine& line);
// token: makes an API token for a system, prints it once and keeps its
// hash in the users file, or removes it.
ExitCode TokenSubcommand(const CommandLine& line);

// demo: see demo.h.
ExitCode DemoSubcommand(const CommandLine& line);

}  // namespace pbxhost
