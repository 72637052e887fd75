// Command mode against its floor: a minimal host loads the module, hands
// it jobs that allow or bar the external line of an extension, and plays
// the exchange's command port with the simulator library in this process,
// answering at once. What command mode cannot go below is the sum of its
// own pauses and of the read time-outs it waits through (the host waits
// each time-out in full, as a link with nothing to say does); the
// benchmark reports the time of the run, that floor and their ratio.
//
// A read waits as long as pbxhost's would, by pbxhost's own rule
// (host/session/reply_watch.h): read_timeout_ms while the exchange owes an
// answer to a line sent, byte_gap_ms once it owes nothing; both default to
// pbxhost's defaults.
//
// The pauses are counted through the runtime's sleep: the host installs a
// sleep that adds up the milliseconds asked for and then sleeps them for
// real. Clock, executable path and everything else are the system's.
//
//   build/bin/command_mode_bench [--jobs=N] [--read-timeout-ms=N] [--byte-gap-ms=N] [benchmark options]
#include "bench/bench_support.h"
#include "host/session/reply_watch.h"
#include "host/settings/settings.h"
#include "platform/pbxrt.h"
#include "sim/simulator.h"

#include <pbxdrv/driver.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int g_jobs = 200;
pbxhost::Settings g_settings;  // the read time-out and the byte gap
RunFunction g_run = nullptr;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepFor(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

struct ExchangeHost {
    pbxsim::Simulator* exchange = nullptr;
    int jobsHanded = 0;
    int jobsFinished = 0;
    int64_t floorMs = 0;  // pauses asked for plus read time-outs waited through
    pbxhost::ReplyWatch replyWatch;
    uint8_t pending[256];
    size_t next = 0;
    size_t filled = 0;
};

ExchangeHost* g_host = nullptr;

void CountedSleep(void*, int milliseconds) {
    if (g_host != nullptr && milliseconds > 0) g_host->floorMs += milliseconds;
    SleepFor(milliseconds);
}

ExchangeHost& HostOf(void* owner) { return *static_cast<ExchangeHost*>(owner); }

int PBX_CALLBACK ReadFromExchange(void* owner, char* byte) {
    ExchangeHost& host = HostOf(owner);
    const int waitMs = pbxhost::ReadWaitMs(host.replyWatch, true, g_settings);
    const int64_t deadline = NowMs() + waitMs;
    for (;;) {
        if (host.next < host.filled) {
            const uint8_t value = host.pending[host.next++];
            pbxhost::NoteReadOutcome(host.replyWatch, pbxhost::ReadOutcome::Byte, value);
            *byte = static_cast<char>(value);
            return READ_OK;
        }
        const int64_t now = NowMs();
        host.next = 0;
        host.filled = pbxsim::Transmit(*host.exchange, host.pending, sizeof host.pending, now);
        if (host.filled > 0) continue;
        const int64_t due = pbxsim::NextDueMs(*host.exchange, now);
        if (due >= deadline) {
            // Nothing comes before the time-out: it is waited in full.
            host.floorMs += waitMs;
            SleepFor(deadline - now);
            pbxhost::NoteReadOutcome(host.replyWatch, pbxhost::ReadOutcome::TimedOut, 0);
            return READ_TIMEOUT;
        }
        SleepFor(due - now);
    }
}

int PBX_CALLBACK WriteToExchange(void* owner, const char* bytes, int count) {
    if (count <= 0) return count;
    const auto* sent = reinterpret_cast<const uint8_t*>(bytes);
    pbxhost::NoteBytesWritten(HostOf(owner).replyWatch, sent, static_cast<size_t>(count));
    pbxsim::Receive(*HostOf(owner).exchange, sent, count, NowMs());
    return count;
}

int PBX_CALLBACK FetchJob(void* owner, CommandJob* job) {
    ExchangeHost& host = HostOf(owner);
    if (host.jobsHanded == g_jobs) return 1;  // no more jobs: Run returns
    const int number = host.jobsHanded++;
    const std::string directory = std::to_string(201 + number % 200);
    HostStringAssign(&job->Command, number % 2 == 0 ? "66" : "67");
    HostStringAssign(&job->Directory, directory.c_str());
    HostStringAssign(&job->Category, number % 2 == 0 ? "1" : "5");
    job->Attempts = 0;
    job->Active = 1;
    return 0;
}

void PBX_CALLBACK FinishJob(void* owner, CommandJob*) { ++HostOf(owner).jobsFinished; }
void PBX_CALLBACK IgnoreJob(void*, CommandJob*) {}
void PBX_CALLBACK IgnoreResult(void*, const char*, CommandJob*) {}
void PBX_CALLBACK IgnoreAwaiting(void*, int) {}
void PBX_CALLBACK IgnoreMessage(void*, const DateTime*, const char*) {}
int PBX_CALLBACK NeverStop(void*) { return 0; }

void CommandModeJobs(benchmark::State& state) {
    pbxrt::PlatformSeam seam{};
    seam.sleepMilliseconds = CountedSleep;
    pbxrt::InstallPlatformSeam(&seam);
    double floorMs = 0;
    double runMs = 0;
    for ([[maybe_unused]] auto _ : state) {
        pbxsim::SimulatorOptions options;
        options.mode = pbxsim::SimulatorMode::Commands;
        std::string error;
        ExchangeHost host;
        host.exchange = pbxsim::CreateSimulator(options, error);
        if (host.exchange == nullptr) {
            state.SkipWithError(error.c_str());
            break;
        }
        g_host = &host;
        DriverContext context{};
        context.Owner = &host;
        context.CommandMode = 1;
        context.ReadByte = ReadFromExchange;
        context.WriteBytes = WriteToExchange;
        context.IsStopRequested = NeverStop;
        context.FetchJob = FetchJob;
        context.RetryJob = IgnoreJob;
        context.FinishJob = FinishJob;
        context.SetJobResult = IgnoreResult;
        context.SetAwaiting = IgnoreAwaiting;
        context.Log = IgnoreMessage;
        context.MaxRetries = 2;
        context.AnswerTimeoutSec = 10;
        HostStringInit(&context.InternalLines);
        const auto start = std::chrono::steady_clock::now();
        g_run(&context);
        runMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        floorMs += static_cast<double>(host.floorMs);
        const pbxsim::SimulatorStatistics done = pbxsim::Statistics(*host.exchange);
        g_host = nullptr;
        HostStringRelease(&context.InternalLines);
        pbxsim::DestroySimulator(host.exchange);
        if (host.jobsFinished != g_jobs || done.commandsExecuted != g_jobs) {
            state.SkipWithError("not every job was carried out by the exchange");
            break;
        }
    }
    pbxrt::InstallPlatformSeam(nullptr);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["jobs"] = g_jobs;
    state.counters["read_timeout_ms"] = g_settings.readTimeoutMs;
    state.counters["byte_gap_ms"] = g_settings.byteGapMs;
    state.counters["floor_ms"] = floorMs / iterations;
    state.counters["run_ms"] = runMs / iterations;
    state.counters["ratio_to_floor"] = floorMs > 0 ? runMs / floorMs : 0;
}

BENCHMARK(CommandModeJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

bool TakeNumber(const char* argument, const char* name, int& value) {
    const size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0 || argument[length] != '=') return false;
    value = std::atoi(argument + length + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int at = 1; at < argc; ++at)
        if (!TakeNumber(argv[at], "--jobs", g_jobs) &&
            !TakeNumber(argv[at], "--read-timeout-ms", g_settings.readTimeoutMs) &&
            !TakeNumber(argv[at], "--byte-gap-ms", g_settings.byteGapMs))
            argv[kept++] = argv[at];
    argc = kept;
    if (g_jobs <= 0 || g_settings.readTimeoutMs <= 0 || g_settings.byteGapMs <= 0) {
        std::fprintf(stderr, "--jobs, --read-timeout-ms and --byte-gap-ms take positive numbers\n");
        return 2;
    }

    g_run = pbxbench::LoadDriverModule();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
