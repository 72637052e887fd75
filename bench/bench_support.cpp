/*
 * Supplies the benchmark programs with their input and clears up the trace files a run leaves
 * behind. The options are taken first because they choose the record stream, whose bytes feed the
 * driver and also TracedLinesOf, which works out the lines to expect. TraceFilesIn is called
 * before a run, and its list later tells RemoveNewTraceFiles which names to spare. A bad option,
 * an unreadable capture or a module that does not load ends the program with status 2.
 */
#include "bench/bench_support.h"

#include "sim/simulator.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pbxbench {
namespace {

constexpr size_t kLineCapacity = 112;

// The '=' must follow the name directly, so "--lines=5" yields "5" while "--lines5" is left for
// the benchmark library.
bool TakeValue(const char* argument, const char* name, std::string& value) {
    const size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0 || argument[length] != '=') return false;
    value = argument + length + 1;
    return true;
}

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(2);
}

std::string GenerateStream(int64_t lines) {
    pbxsim::SimulatorOptions options;
    options.linesPerSecond = 0;
    options.count = lines;
    std::string error;
    pbxsim::Simulator* simulator = pbxsim::CreateSimulator(options, error);
    if (simulator == nullptr) Fail("simulator: " + error);
    std::string stream;
    uint8_t buffer[65536];
    while (!pbxsim::IsFinished(*simulator)) {
        size_t got = pbxsim::Transmit(*simulator, buffer, sizeof buffer, 0);
        // An empty transmit ends the loop; the time passed in stays 0, so waiting would not bring
        // more.
        if (got == 0) break;
        stream.append(reinterpret_cast<const char*>(buffer), got);
    }
    pbxsim::DestroySimulator(simulator);
    return stream;
}

bool IsTraceFileName(const std::string& name) {
    // Eight digits and the 11 characters of the suffix make 19; testing the size first keeps the
    // later positions in range.
    return name.size() == 19 && name.compare(8, std::string::npos, "-comm.trace") == 0 &&
           std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

StreamOptions TakeStreamOptions(int& argc, char** argv) {
    StreamOptions options;
    int kept = 1;
    for (int at = 1; at < argc; ++at) {
        std::string value;
        if (TakeValue(argv[at], "--capture", value)) {
            options.capturePath = value;
        } else if (TakeValue(argv[at], "--lines", value)) {
            char* end = nullptr;
            options.lines = std::strtoll(value.c_str(), &end, 10);
            // An empty value parses as 0 and is refused here too, as is a number with trailing
            // text such as "12x".
            if (*end != 0 || options.lines <= 0) Fail("--lines takes a positive number");
        } else {
            argv[kept++] = argv[at];
        }
    }
    argc = kept;
    return options;
}

std::string LoadRecordStream(const StreamOptions& options) {
    if (options.capturePath.empty()) return GenerateStream(options.lines);
    std::ifstream file(options.capturePath, std::ios::binary);
    if (!file) Fail("cannot read the capture " + options.capturePath);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

TracedLines TracedLinesOf(const std::string& stream, const std::string& prefix) {
    TracedLines traced;
    std::string line;
    auto endLine = [&] {
        // A line of 111 characters grows to 112, while one already at 112 gets no blank.
        if (line.size() < kLineCapacity) line += ' ';
        traced.bytes += prefix;
        traced.bytes += line;
        traced.bytes += "\r\n";
        traced.ends.push_back(traced.bytes.size());
        line.clear();
    };
    for (char character : stream) {
        auto byte = static_cast<unsigned char>(character);
        if (byte == '\r' || byte == '\n') {
            // The LF of a CR LF pair finds the line already empty, so it adds no second line.
            if (!line.empty()) endLine();
        } else if (byte == ' ' && line.size() <= 1) {
            // Clearing at size 0 or 1 turns "  5 201" into "201": the blanks go, then the 5 with
            // the blank after it.
            line.clear();
        } else if (byte >= ' ' && line.size() < kLineCapacity) {
            line += character;
        }
    }
    // Characters after the last line end are not in the result.
    return traced;
}

std::string ProgramDirectory() {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) Fail("cannot tell where this program lives");
    return program.parent_path().string();
}

RunFunction LoadDriverModule() {
    const std::string path = ProgramDirectory() + "/../lib/libpbxdrv.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) Fail("cannot load " + path + ": " + dlerror());
    void* run = dlsym(module, "Run");
    if (run == nullptr) Fail(path + " has no Run");
    return reinterpret_cast<RunFunction>(run);
}

std::vector<std::string> TraceFilesIn(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::string name = entry.path().filename().string();
        if (IsTraceFileName(name)) names.push_back(name);
    }
    // RemoveNewTraceFiles searches such a list by bisection, so the order is required.
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t RemoveNewTraceFiles(const std::string& directory, const std::vector<std::string>& before) {
    uint64_t size = 0;
    for (const std::string& name : TraceFilesIn(directory)) {
        // A file that was there before is neither removed nor counted, even if the run appended to
        // it.
        if (std::binary_search(before.begin(), before.end(), name)) continue;
        std::error_code error;
        std::filesystem::path path = std::filesystem::path(directory) / name;
        size += std::filesystem::file_size(path, error);
        std::filesystem::remove(path, error);
    }
    return size;
}

}  // namespace pbxbench
