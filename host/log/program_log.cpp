#include "host/log/program_log.h"

#include <unistd.h>

#include <cstdlib>

#include "host/log/journal_stream.h"

namespace pbxhost {

namespace {

// How long the end of the program waits for an output that takes nothing
// (a journal that has stopped reading): the lines are lost either way.
constexpr std::chrono::milliseconds kPatienceAtEnd(5000);

}  // namespace

LogWriter& ProgramLog() {
    // Never destroyed: a thread left in a write that never ends may still use it.
    static LogWriter* const writer = new LogWriter();
    return *writer;
}

void StartProgramLog() {
    LogWriter& log = ProgramLog();
    log.SetDestination(ChooseLogDestination(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO, STDERR_FILENO));
    log.Start();
}

void FlushProgramLog() { ProgramLog().Flush(kPatienceAtEnd); }

void StopProgramLog() { ProgramLog().Stop(kPatienceAtEnd); }

void LogNote(LogPriority priority, std::string_view text) {
    ProgramLog().Line(LogOutput::Notes, priority, {"pbxhost: ", text});
}

}  // namespace pbxhost
