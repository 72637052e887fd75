// The driver's own work per line: assembling the line from the bytes,
// reporting it and interpreting it, without the trace file's system calls.
//
// The driver is linked in, and the runtime's seam puts the trace file's
// open, append and close in memory (they only count the bytes) and gives
// the executable's path; the clock is the system's. The host's callbacks
// do nothing, so what is measured is the driver. A counter shows the
// allocations per line.
//
//   build/bin/driver_work_bench [--capture=PATH | --lines=N] [benchmark options]
#include "bench/allocation_counter.h"
#include "bench/bench_support.h"
#include "core/module_state.h"
#include "driver/run.h"
#include "platform/pbxrt.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

struct StreamHost {
    const char* next;
    const char* end;
};

int PBX_CALLBACK ReadFromStream(void* owner, char* byte) {
    auto* host = static_cast<StreamHost*>(owner);
    if (host->next == host->end) return READ_ABORT;
    *byte = *host->next++;
    return READ_OK;
}

int PBX_CALLBACK NeverStop(void*) { return 0; }
void PBX_CALLBACK IgnoreMessage(void*, const DateTime*, const char*) {}
void PBX_CALLBACK IgnoreCall(void*, int, const DateTime*, const DateTime*, const DateTimeSpan*, const char*, int, int,
                             int, const char*) {}

std::string g_plain;
std::string g_framed;
size_t g_lines = 0;
size_t g_tracedBytes = 0;

int ProgramPath(void*, char* buffer, size_t capacity, size_t* length) {
    static const char kPath[] = "/pbxdrv-bench/bin/pbxhost";
    return pbxrt::CopyPath(kPath, sizeof kPath - 1, buffer, capacity, length);
}

int OpenInMemory(void*, const char*, pbxrt::TraceFileHandle* file) {
    file->descriptor = 1;
    return 0;
}

int AppendInMemory(void*, pbxrt::TraceFileHandle*, const void*, size_t count, size_t* written) {
    g_tracedBytes += count;
    *written = count;
    return 0;
}

int CloseInMemory(void*, pbxrt::TraceFileHandle* file) {
    file->descriptor = -1;
    return 0;
}

// One frame per line: STX, 16-bit little-endian length, the line, ETX.
std::string Framed(const std::string& plain) {
    std::string framed;
    size_t begin = 0;
    while (begin < plain.size()) {
        size_t end = plain.find('\n', begin);
        end = end == std::string::npos ? plain.size() : end + 1;
        const size_t length = end - begin;
        framed += '\x02';
        framed += static_cast<char>(length & 0xFF);
        framed += static_cast<char>(length >> 8);
        framed.append(plain, begin, length);
        framed += '\x03';
        begin = end;
    }
    return framed;
}

void DriverOwnWork(benchmark::State& state) {
    const std::string& stream = state.range(0) != 0 ? g_framed : g_plain;
    pbxrt::PlatformSeam seam{};
    seam.executablePath = ProgramPath;
    seam.traceFileOpen = OpenInMemory;
    seam.traceFileAppend = AppendInMemory;
    seam.traceFileClose = CloseInMemory;
    pbxrt::InstallPlatformSeam(&seam);
    pbxdrv::CreateModuleState();

    uint64_t allocations = 0;
    for (auto _ : state) {
        StreamHost host{stream.data(), stream.data() + stream.size()};
        DriverContext context{};
        context.Owner = &host;
        context.ReadByte = ReadFromStream;
        context.IsStopRequested = NeverStop;
        context.Log = IgnoreMessage;
        context.StoreCallRecord = IgnoreCall;
        context.FramedInput = state.range(0) != 0 ? 1 : 0;
        HostStringInit(&context.InternalLines);
        const uint64_t start = AllocationCount();
        pbxdrv::RunSelectedMode(&context);
        allocations += AllocationCount() - start;
    }
    const auto lines = static_cast<double>(g_lines);
    state.counters["lines"] = lines;
    state.counters["allocations_per_line"] =
        static_cast<double>(allocations) / (lines * static_cast<double>(state.iterations()));
    state.counters["traced_bytes_per_line"] =
        static_cast<double>(g_tracedBytes) / (lines * static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_lines));
    g_tracedBytes = 0;
    pbxdrv::DestroyModuleState();
    pbxrt::InstallPlatformSeam(nullptr);
}

BENCHMARK(DriverOwnWork)->Arg(0)->Arg(1)->ArgNames({"framed"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    pbxbench::StreamOptions options = pbxbench::TakeStreamOptions(argc, argv);
    g_plain = pbxbench::LoadRecordStream(options);
    g_framed = Framed(g_plain);
    g_lines = pbxbench::TracedLinesOf(g_plain, "").ends.size();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
