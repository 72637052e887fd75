// pbxhost's entry point; the program itself is RunProgram (cli/program.h).
#include <cstdio>
#include <exception>

#include "host/cli/program.h"

int main(int argc, char** argv) {
    // Nothing should throw this far; if something does, say so instead of
    // ending with an uncaught exception.
    try {
        return pbxhost::RunProgram(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pbxhost: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "pbxhost: unexpected failure\n");
    }
    return 1;
}
