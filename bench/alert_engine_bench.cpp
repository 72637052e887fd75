// The alert engine's own cost per call: 100,000 calls checked with no rule,
// with a number rule that one call in a hundred matches, and with a toll
// fraud set (number rules with hours and holidays, a duration and a cost
// window). The alerts go to a sink that only counts them, so that what is
// measured is the check on the recording thread, not the delivery.
//
//   build/bin/alert_engine_bench [benchmark options]
//
// bench/alert_cost.py measures the same rule in pbxhost record itself.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/alerts/alert_engine.h"
#include "host/settings/settings.h"

namespace {

using namespace pbxhost;

constexpr int kCalls = 100000;

struct Call {
    std::string start, calling, called;
    int64_t durationS;
    int64_t cost;
};

// Calls from 200 extensions; one in a hundred to a premium-rate number.
std::vector<Call> MakeCalls() {
    std::vector<Call> calls;
    calls.reserve(kCalls);
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245U + 12345U;
        return state >> 8;
    };
    for (int index = 0; index < kCalls; ++index) {
        const uint32_t hour = next() % 24;
        Call call;
        call.start = "2025-03-0" + std::to_string(3 + index % 5) + " " + (hour < 10 ? "0" : "") + std::to_string(hour) +
                     ":15:00";
        call.calling = std::to_string(200 + next() % 200);
        call.called = index % 100 == 0 ? "0900" + std::to_string(next() % 100000) : "01" + std::to_string(next());
        call.durationS = static_cast<int64_t>(next() % 600);
        call.cost = static_cast<int64_t>(next() % 300);
        calls.push_back(call);
    }
    return calls;
}

const char* const kRuleSets[] = {
    "",
    "[[alert]]\nname = \"premium\"\nkind = \"number\"\nprefixes = [\"0900\"]\n",
    "[tariff]\ncurrency = \"EUR\"\npulse_price = \"0.10\"\n"
    "[[alert]]\nname = \"premium\"\nkind = \"number\"\nprefixes = [\"0900\", \"0901\", \"00882\", \"00881\"]\n"
    "[[alert]]\nname = \"night\"\nkind = \"number\"\nprefixes = [\"00\"]\nhours = [\"20-07\"]\n"
    "holidays = [\"2025-12-25\", \"2026-01-01\"]\n"
    "[[alert]]\nname = \"long\"\nkind = \"duration\"\nlimit = \"2h\"\n"
    "[[alert]]\nname = \"spend\"\nkind = \"cost_in_window\"\nlimit = \"50.00\"\nwindow = \"1d\"\n",
};

int64_t saidAlerts = 0;
void CountAlert(void*, Alert&&) { ++saidAlerts; }
int64_t stepMs = 0;
int64_t StepClock() { return stepMs; }

void CheckCalls(benchmark::State& state) {
    Settings settings;
    std::string error;
    if (ParseSettingsText(kRuleSets[state.range(0)], "bench.toml", nullptr, settings, error) != SettingsFailure::None) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<Call> calls = MakeCalls();
    AlertEngine engine;
    StartAlertEngine(engine, settings.alerts, StepClock, SystemLocalTime, CountAlert, nullptr);
    saidAlerts = 0;
    for (auto _ : state) {
        for (const Call& call : calls) {
            stepMs += 36;  // 100,000 calls over an hour
            CheckCall(&engine, {call.start, call.calling, call.called, call.durationS, call.cost, 2, "EUR"});
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    state.counters["alerts_per_pass"] =
        benchmark::Counter(static_cast<double>(saidAlerts) / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(CheckCalls)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"rules"})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
