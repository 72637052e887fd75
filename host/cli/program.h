// pbxhost: runs the pbxdrv driver on a link to a telephone exchange and
// keeps what it reports in SQLite.
#pragma once

namespace pbxhost {

// The whole program over its arguments (argv[0] the program's name): reads
// the command line and runs the subcommand it names. Returns the exit code:
// 0 done (also after SIGINT or SIGTERM); 1 the database, the driver module,
// the link or an unsafe settings file; 2 bad usage.
int RunProgram(int argc, char** argv);

}  // namespace pbxhost
