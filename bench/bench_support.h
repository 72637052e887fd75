// What the benchmark programs share: the record stream they feed (a
// capture file, or lines the simulator makes in memory), the bytes the
// trace file gets for it, and the trace files beside the program.
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pbxbench {

// The program's own options, taken out of argv before the benchmark
// library sees it: --capture=PATH (a capture of the record port) or
// --lines=N (that many lines from the simulator, default 10000).
struct StreamOptions {
    std::string capturePath;
    int64_t lines = 10000;
};
StreamOptions TakeStreamOptions(int& argc, char** argv);

// The record stream: the capture's bytes, or `lines` generated lines
// (plain, CR LF, pbxsim's default mix and seed). Exits with a message when
// the capture cannot be read.
std::string LoadRecordStream(const StreamOptions& options);

// Every line of a plain stream as the trace file gets it: `prefix`, the
// line as the driver keeps it (control bytes dropped, leading blanks and a
// lone character before a blank skipped, at most 112 characters, a blank
// appended when there is room) and CR LF. `ends[i]` is where line i ends
// in `bytes`.
struct TracedLines {
    std::string bytes;
    std::vector<size_t> ends;
};
TracedLines TracedLinesOf(const std::string& stream, const std::string& prefix);

// The directory of the running program, where the driver puts its trace
// files; the separator is not included.
std::string ProgramDirectory();

// Loads the module from ../lib beside the program as a host does (dlopen,
// dlsym "Run") and returns its Run; exits with a message when it cannot.
// The module stays loaded until the program ends.
RunFunction LoadDriverModule();

// The trace files (YYYYMMDD-comm.trace) in `directory`, by name.
std::vector<std::string> TraceFilesIn(const std::string& directory);
// Removes those trace files of `directory` that `before` does not name,
// so a benchmark leaves the files it found as they were; returns their
// total size in bytes.
uint64_t RemoveNewTraceFiles(const std::string& directory, const std::vector<std::string>& before);

}  // namespace pbxbench
