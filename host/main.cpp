// pbxhost's entry point; the program itself is RunProgram (cli/program.h).
#include <exception>

#include "host/cli/program.h"
#include "host/log/program_log.h"

int main(int argc, char** argv) {
    // Nothing should throw this far; if something does, say so instead of
    // ending with an uncaught exception.
    try {
        return pbxhost::RunProgram(argc, argv);
    } catch (const std::exception& failure) {
        pbxhost::LogNote(pbxhost::LogPriority::Error, failure.what());
    } catch (...) {
        pbxhost::LogNote(pbxhost::LogPriority::Error, "unexpected failure");
    }
    pbxhost::StopProgramLog();
    return 1;
}
