#include "host/cli/demo.h"

#include <unistd.h>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/cli/tables.h"
#include "host/link/link_target.h"
#include "host/log/program_log.h"
#include "host/runtime/stop_signal.h"
#include "host/session/command_side.h"
#include "host/session/record_side.h"
#include "host/session/session.h"
#include "host/store/jobs.h"

namespace pbxhost {

namespace {

// Generated calls as fast as the driver takes them; the simulator's tie
// trunks are 12 and 13, so those calls are reported and not stored.
constexpr const char* kRecordLink = "sim:rate=0,count=15,seed=7";
constexpr const char* kTieTrunks = "12,13";
// The simulated command port refuses changes for extension 203.
constexpr const char* kCommandLink = "sim:mode=commands,refuse-dir=203";

struct DemoJob {
    const char* command;
    const char* directory;
    const char* what;
};

// The last directory tries to smuggle a second command into the first.
constexpr DemoJob kJobs[] = {
    {kAllowCommand, "201", "allow 201"},
    {kBarCommand, "202", "bar 202"},
    {kAllowCommand, "203", "allow 203 (the exchange refuses it)"},
    {kBarCommand, "204;EXCAC:DIR=999,CAT=1", "bar '204;EXCAC:DIR=999,CAT=1' (unsafe: the driver refuses it)"},
};

// The demo's own lines go with the driver's messages, in their order.
void Say(std::string_view text) { ProgramLog().Line(LogOutput::Messages, LogPriority::Info, {text}); }

// The listings after a heading are printed by other means: it is written
// before they are.
void Heading(const std::string& text) {
    Say("");
    Say("== " + text + " ==");
    FlushProgramLog();
}

// A tariff to price the demo's calls when the settings name none: 0.12 EUR
// a metering pulse, international numbers 0.50 a call and 1.20 a started
// minute, mobile numbers (09...) 0.35 a started minute.
Tariff DemoTariff() {
    Tariff tariff;
    tariff.currency = "EUR";
    tariff.decimals = 2;
    tariff.pulsePrice = 12;
    tariff.prefixes = {{"00", 50, 120}, {"09", 0, 35}};
    return tariff;
}

bool RemoveOldDatabase(std::string& error) {
    for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string path = std::string(kDemoDatabase) + suffix;
        if (unlink(path.c_str()) != 0 && access(path.c_str(), F_OK) == 0) {
            error = "cannot remove the old " + path;
            return false;
        }
    }
    return true;
}

// One phase of the demo over a store of its own, which the session takes.
ExitCode RunPhase(const Settings& settings, const std::string& linkText, bool commandMode, const DriverModule& module) {
    LinkTarget target;
    std::string error;
    if (!ParseLinkTarget(linkText, target, error)) {
        return Complain(error, ExitCode::Failure);
    }
    Store store;
    if (!OpenStore(kDemoDatabase, store, error)) {
        return Complain(error, ExitCode::Failure);
    }
    HostSession session;
    RecordSide record;
    CommandSide command;
    session.settings = settings;
    if (commandMode) {
        if (!OpenStore(kDemoDatabase, command.jobs, error)) {
            CloseStore(store);
            return Complain(error, ExitCode::Failure);
        }
        command.untilIdle = true;
        session.command = &command;
    } else {
        session.record = &record;
    }
    const SessionEnd end = RunDriverOnLink(session, target, module, store);
    CloseStore(store);
    CloseStore(command.jobs);
    return end == SessionEnd::Finished ? ExitCode::Done : ExitCode::Failure;
}

}  // namespace

ExitCode RunDemo(const Settings& base, const DriverModule& module) {
    std::string error;
    if (!RemoveOldDatabase(error)) {
        return Complain(error, ExitCode::Failure);
    }
    Store store;
    if (!OpenStore(kDemoDatabase, store, error)) {
        return Complain(error, ExitCode::Failure);
    }
    Settings settings = base;
    settings.internalLines = kTieTrunks;
    settings.framed = false;
    settings.echo = false;
    if (settings.tariff.currency.empty()) {
        settings.tariff = DemoTariff();
    }
    // The simulator answers at once; short waits keep the demo quick.
    settings.readTimeoutMs = 100;

    Heading("record mode: call records from the simulated exchange");
    ExitCode code = RunPhase(settings, kRecordLink, false, module);

    if (code == ExitCode::Done && !IsStopAsked()) {
        Heading("queueing jobs");
        for (const DemoJob& job : kJobs) {
            int64_t id = 0;
            const std::string& category = DefaultCategory(settings, job.command);
            if (!QueueJob(store, job.command, job.directory, category, id, error)) {
                code = Complain(error, ExitCode::Failure);
                break;
            }
            Say("job " + std::to_string(id) + ": " + job.what + ", category " + category);
        }
    }
    if (code == ExitCode::Done && !IsStopAsked()) {
        Heading("command mode: sending the jobs to the simulated exchange");
        code = RunPhase(settings, kCommandLink, true, module);
    }
    if (code == ExitCode::Done) {
        Heading("stored calls (pbxhost calls --db " + std::string(kDemoDatabase) + ")");
        bool shown = PrintCalls(store, CallFilter{}, ListingForm::Table, stdout, error);
        Heading("jobs (pbxhost jobs)");
        shown = shown && PrintJobs(store, "", ListingForm::Table, stdout, error);
        Heading("report (pbxhost report)");
        int64_t leftOut = 0;
        shown =
            shown && PrintReport(store, ReportPeriod::None, CallFilter{}, ListingForm::Table, stdout, leftOut, error);
        if (!shown) {
            code = Complain(error, ExitCode::Failure);
        }
    }
    CloseStore(store);
    return code;
}

}  // namespace pbxhost
