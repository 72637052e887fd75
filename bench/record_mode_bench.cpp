// Record-mode throughput through the statically linked driver: call record
// lines from memory, each reported, traced to a real file and interpreted.
//   build/bin/record_mode_bench --benchmark_min_time=1
#include "core/module_state.h"
#include "driver/run.h"
#include "platform/pbxrt.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A read position in a stream it does not own; the string must outlive the run.
struct StreamHost {
    const std::string* stream;
    size_t position;
};

int PBX_CALLBACK ReadFromStream(void* owner, char* byte) {
    auto* host = static_cast<StreamHost*>(owner);
    // The end of the stream is reported as an abort; with NeverStop answering 0, it is the only
    // end signal these callbacks give.
    if (host->position >= host->stream->size()) return READ_ABORT;
    *byte = (*host->stream)[host->position++];
    return READ_OK;
}

int PBX_CALLBACK NeverStop(void*) { return 0; }
void PBX_CALLBACK IgnoreLog(void*, const DateTime*, const char*) {}
void PBX_CALLBACK IgnoreCall(void*, int, const DateTime*, const DateTime*, const DateTimeSpan*, const char*, int, int,
                             int, const char*) {}

std::string g_executable;
bool BenchmarkExecutablePath(void*, std::string& path) {
    path = g_executable;
    return true;
}

const std::string kLine =
    "0310143000045   12 M            0912345678          201                                     5   \r\n";

// Wraps data as STX, two length bytes with the low one first, the data and ETX. The length counts
// the data alone: 300 bytes give 0x2C 0x01, and more than 65535 would not fit.
std::string Frame(const std::string& data) {
    std::string frame = "\x02";
    frame += static_cast<char>(data.size() & 0xFF);
    frame += static_cast<char>(data.size() >> 8);
    return frame + data + "\x03";
}

void RecordMode(benchmark::State& state) {
    const bool framed = state.range(0) != 0;
    const int lines = 1000;
    std::string stream;
    for (int at = 0; at < lines; ++at) stream += framed ? Frame(kLine) : kLine;

    std::filesystem::path directory = std::filesystem::temp_directory_path() / "pbxdrv-bench";
    std::filesystem::create_directories(directory);
    // Only the directory is created, not this file: the path tells the driver where its program
    // lives, so the trace lands in the temporary directory.
    g_executable = (directory / "pbxhost").string();
    pbxrt::PlatformSeam seam{nullptr, nullptr, nullptr, BenchmarkExecutablePath};
    pbxrt::InstallPlatformSeam(&seam);
    pbxdrv::CreateModuleState();

    for (auto _ : state) {
        // A fresh host starts at position 0, so each iteration replays the same 1000 lines.
        StreamHost host{&stream, 0};
        DriverContext context{};
        context.Owner = &host;
        context.ReadByte = ReadFromStream;
        context.IsStopRequested = NeverStop;
        context.Log = IgnoreLog;
        context.StoreCallRecord = IgnoreCall;
        context.FramedInput = framed ? 1 : 0;
        HostStringInit(&context.InternalLines);
        pbxdrv::RunSelectedMode(&context);
    }
    state.SetItemsProcessed(state.iterations() * lines);
    // Framed runs count four more bytes per line than unframed ones: STX, the two length bytes and
    // ETX.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    // Teardown reverses the setup; the seam is a local, so it is uninstalled before the function
    // returns.
    pbxdrv::DestroyModuleState();
    pbxrt::InstallPlatformSeam(nullptr);
    std::filesystem::remove_all(directory);
}

}  // namespace

BENCHMARK(RecordMode)->Arg(0)->Arg(1)->ArgNames({"framed"})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
