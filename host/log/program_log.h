// The program's one log writer (log_writer.h), and pbxhost's own lines
// through it. RunProgram starts it and stops it before it returns, so that
// everything buffered is written on every way out it controls (the end of
// a subcommand, an exit code, a stop by SIGINT or SIGTERM).
#pragma once

#include <string_view>

#include "host/log/log_writer.h"

namespace pbxhost {

LogWriter& ProgramLog();

// Points the program's writer at standard output and error (or at the
// journal's stream, see journal_stream.h) and starts its thread.
void StartProgramLog();
// Waits until what was given is written (a few seconds at most, for an
// output that does not take it), so that output by other means comes after it.
void FlushProgramLog();
// Writes what is buffered (a few seconds at most) and ends the thread.
void StopProgramLog();

// "pbxhost: TEXT", one of pbxhost's own lines.
void LogNote(LogPriority priority, std::string_view text);

}  // namespace pbxhost
