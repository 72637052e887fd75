// Driver intake through a real host, against the floor of its trace file.
//
// The host is as small as a host can be: it loads the module as any host
// does (dlopen, then dlsym "Run"), feeds it the record stream from memory
// and ignores what the driver tells it. Nothing of the runtime is replaced:
// the driver finds this program's path, reads the clock and appends its
// trace file beside the program, as it does under pbxhost. The floor
// (trace_floor.h) asks the system for the same per-line work with the same
// bytes and nothing else.
//
//   build/bin/host_intake_bench [--capture=PATH | --lines=N] [benchmark options]
//
// Run a copy that lives on the file system to be measured: the trace files
// go beside the program.
#include "bench/allocation_counter.h"
#include "bench/bench_support.h"
#include "bench/trace_floor.h"

#include <pbxdrv/driver.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

struct MemoryLink {
    const char* next;
    const char* end;
};

int PBX_CALLBACK ReadFromMemory(void* owner, char* byte) {
    auto* link = static_cast<MemoryLink*>(owner);
    if (link->next == link->end) return READ_ABORT;
    *byte = *link->next++;
    return READ_OK;
}

int PBX_CALLBACK NeverStop(void*) { return 0; }
void PBX_CALLBACK IgnoreMessage(void*, const DateTime*, const char*) {}
void PBX_CALLBACK IgnoreCall(void*, int, const DateTime*, const DateTime*, const DateTimeSpan*, const char*, int, int,
                             int, const char*) {}

std::string g_stream;
pbxbench::TracedLines g_traced;
std::string g_directory;
RunFunction g_run = nullptr;

// Today's trace file name, as the driver names it, and a time prefix.
std::string TodaysTracePath() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d-comm.trace", &local);
    return g_directory + "/" + name;
}

void SetLineCounters(benchmark::State& state, uint64_t allocations) {
    const double lines = static_cast<double>(g_traced.ends.size());
    state.counters["lines"] = lines;
    state.counters["allocations_per_line"] =
        static_cast<double>(allocations) / (lines * static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_traced.ends.size()));
}

void DriverThroughHost(benchmark::State& state) {
    const std::vector<std::string> before = pbxbench::TraceFilesIn(g_directory);
    uint64_t allocations = 0;
    for (auto _ : state) {
        MemoryLink link{g_stream.data(), g_stream.data() + g_stream.size()};
        DriverContext context{};
        context.Owner = &link;
        context.ReadByte = ReadFromMemory;
        context.IsStopRequested = NeverStop;
        context.Log = IgnoreMessage;
        context.StoreCallRecord = IgnoreCall;
        HostStringInit(&context.InternalLines);
        const uint64_t start = AllocationCount();
        g_run(&context);
        allocations += AllocationCount() - start;
        state.PauseTiming();
        HostStringRelease(&context.InternalLines);
        uint64_t written = pbxbench::RemoveNewTraceFiles(g_directory, before);
        if (written != g_traced.bytes.size()) state.SkipWithError("the trace files differ in size from the floor's");
        state.ResumeTiming();
    }
    SetLineCounters(state, allocations);
}

void TraceFloor(benchmark::State& state) {
    const std::vector<std::string> before = pbxbench::TraceFilesIn(g_directory);
    const std::string path = TodaysTracePath();
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t start = AllocationCount();
        int failure = WriteTraceFloor(path.c_str(), g_traced.bytes.data(), g_traced.ends.data(), g_traced.ends.size());
        allocations += AllocationCount() - start;
        state.PauseTiming();
        pbxbench::RemoveNewTraceFiles(g_directory, before);
        if (failure != 0) state.SkipWithError("the floor could not write its trace file");
        state.ResumeTiming();
    }
    SetLineCounters(state, allocations);
}

BENCHMARK(DriverThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TraceFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    pbxbench::StreamOptions options = pbxbench::TakeStreamOptions(argc, argv);
    g_stream = pbxbench::LoadRecordStream(options);
    // Every line's bytes with a prefix of the trace's own length; only the
    // floor writes these, the driver stamps its lines itself.
    g_traced = pbxbench::TracedLinesOf(g_stream, "00:00:00: ");
    g_directory = pbxbench::ProgramDirectory();

    g_run = pbxbench::LoadDriverModule();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
