/*
 * Carries out pbxhost's subcommands, from running the driver on a link to keeping the users file
 * of the web console. A typical subcommand resolves the settings, refuses bad usage while nothing
 * is open yet, opens the driver module or the store it needs, hands the work on, then closes what
 * it opened and returns an ExitCode. Helpers that take a `failure` code have already logged their
 * message when they return false, so the caller only returns that code. Secrets are wiped from the
 * settings as soon as the last step that needs them is over, which fixes the order of many lines
 * here. No state is shared between subcommands: each resolves settings of its own.
 */
#include "host/cli/subcommands.h"

#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <vector>

#include "host/alerts/sendmail.h"
#include "host/cli/demo.h"
#include "host/cli/tables.h"
#include "host/import/trace_import.h"
#include "host/link/link_target.h"
#include "host/log/program_log.h"
#include "host/runtime/module_loader.h"
#include "host/serve/serve.h"
#include "host/serve/users.h"
#include "host/session/command_side.h"
#include "host/session/record_side.h"
#include "host/session/session.h"
#include "host/session/trace_directory.h"
#include "host/store/job_fields.h"
#include "host/store/jobs.h"
#include "host/store/store.h"
#include "host/text/date_text.h"

namespace pbxhost {

namespace {

// How long a command host's read of the job queue waits for another
// program's lock: the driver asks again after its pause anyway.
constexpr int kJobQueueWaitLimitMs = 50;

// False, with the exit code in `failure` after a message, when the
// settings cannot be resolved.
bool LoadSettings(const CommandLine& line, Settings& settings, ExitCode& failure) {
    std::string error;
    const SettingsFailure resolved = ResolveSettings(line.overrides, line.configPath, std::getenv, settings, error);
    // The environment can be cleared only once ResolveSettings has read it through getenv. It is
    // cleared before the result is looked at, so that a refused start forgets it too.
    ForgetEnvironmentSecrets();
    switch (resolved) {
    case SettingsFailure::None:
        return true;
    case SettingsFailure::Unsafe:
        failure = Complain(error, ExitCode::Failure);
        break;
    case SettingsFailure::Usage:
        failure = Complain(error, ExitCode::Usage);
        break;
    }
    return false;
}

// LoadSettings for a subcommand that works on the store: a database path
// that keeps nothing is bad usage too.
bool LoadSettingsWithDatabase(const CommandLine& line, Settings& settings, ExitCode& failure) {
    if (!LoadSettings(line, settings, failure)) {
        return false;
    }
    std::string error;
    // A server location is no file path, so the check for paths that keep nothing is made for
    // local stores alone.
    if (!IsServerLocation(settings.db) && !DatabasePathKeepsData(settings.db, error)) {
        // Callers return at once on false, before they set up any wiping of their own, so the
        // secrets must go here. On true the settings still hold them and the caller has to wipe
        // them.
        ForgetSecrets(settings);
        failure = Complain(error, ExitCode::Usage);
        return false;
    }
    return true;
}

// The settings' secrets wiped when it goes out of scope, whichever way.
struct SecretsForgotten {
    // Only a reference is kept, so the caller's own object is wiped, not a copy. Declare the guard
    // after the Settings it watches: locals are destroyed in reverse order, and the settings must
    // still exist when the destructor runs.
    explicit SecretsForgotten(Settings& kept) : settings(kept) {}
    ~SecretsForgotten() { ForgetSecrets(settings); }
    // A copied guard would wipe the settings at the end of its own scope, while the first one's
    // owner may still need them.
    SecretsForgotten(const SecretsForgotten&) = delete;
    SecretsForgotten& operator=(const SecretsForgotten&) = delete;
    Settings& settings;
};

// A host that writes for an exchange into a server store, which many
// exchanges share, must say which one it is: bad usage (2) when it does not.
bool RequireExchangeForServer(const Settings& settings, ExitCode& failure) {
    // The test is whether an exchange was stated, not what settings.exchange holds. A local file
    // passes either way.
    if (settings.exchangeGiven || !IsServerLocation(settings.db)) {
        return true;
    }
    failure = Complain(
        "a PostgreSQL store keeps the calls and jobs of many exchanges: give this host's exchange with --exchange or "
        "'exchange' in the settings file (the record host and the command host of one exchange run from two "
        "settings files, and each must name the same exchange)",
        ExitCode::Usage);
    return false;
}

// The location of `database` as the settings give it (the password, and
// the state directory for a server's local files, with it).
StoreLocation LocationOf(const Settings& settings, const std::string& database) {
    // The location takes the password along, so it has to be built before ForgetSecrets runs on
    // the settings; built later, it would carry none.
    StoreLocation location;
    location.database = database;
    location.exchange = settings.exchange;
    location.password = settings.dbPassword;
    location.localDirectory = settings.stateDir;
    return location;
}

// The store `database` names (the settings' own when empty), for
// `opening`. False, with the exit code in `failure` after a message, when
// it cannot be opened: bad usage (2) for a location that cannot serve (a
// bad URI, a password refused, no such database) or a schema this
// subcommand cannot use, a failure (1) otherwise.
bool OpenSettingsStore(const Settings& settings, StoreOpening opening, Store& store, ExitCode& failure,
                       const std::string& database = "") {
    // A database the caller names, such as the target of migrate --to, is used exactly as given.
    // Only the settings' own one goes through ResolvedDatabase and may be placed under the state
    // directory.
    StoreLocation location = LocationOf(settings, database.empty() ? ResolvedDatabase(settings) : database);
    // A listing reads its pages once, and a sort of many calls spills to a
    // temporary file anyway: a megabyte of each keeps its memory small.
    if (opening == StoreOpening::Read && !IsServerLocation(location.database)) {
        location.cacheKib = 1024;
    }
    std::string error;
    switch (OpenStore(location, opening, store, error)) {
    case StoreOpened::Opened:
        return true;
    case StoreOpened::Refused:
    case StoreOpened::OlderSchema:
    case StoreOpened::NewerSchema:
        failure = Complain(error, ExitCode::Usage);
        return false;
    // A missing store counts as a failure (1) here. CopyToServer wants it to be bad usage and so
    // probes with OpenStore itself before it calls this.
    case StoreOpened::Missing:
    case StoreOpened::Failed:
        break;
    }
    failure = Complain(error, ExitCode::Failure);
    return false;
}

// --previous: yesterday, or the month before this one, in local time.
void TakePreviousPeriod(const std::string& previous, CallFilter& filter) {
    const std::time_t now = std::time(nullptr);
    std::tm day{};
    localtime_r(&now, &day);
    // Noon, so that a change of the clock on the way does not move the day.
    day.tm_hour = 12;
    // With -1 mktime works out whether summer time holds on the new day, instead of carrying over
    // today's flag.
    day.tm_isdst = -1;
    char text[16];
    if (previous == "day") {
        // The day may become 0, which mktime turns into a real date: on 2026-03-01 it is day 0 of
        // March and comes out as 2026-02-28.
        day.tm_mday -= 1;
        std::mktime(&day);
        std::strftime(text, sizeof text, "%Y-%m-%d", &day);
        // Both ends are set to the same day, since the filter's range includes its last day. Dates
        // given with --from or --to are overwritten.
        filter.fromDate = filter.toDate = text;
        return;
    }
    day.tm_mday = 0;  // the last day of the month before
    // Run on 2026-03-15, day 0 of March becomes 2026-02-28. In January the year steps back as
    // well: 2026-01-10 gives 2025-12-31.
    std::mktime(&day);
    std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    filter.toDate = text;
    // The first eight characters are the year and month with their dashes, so 2026-02-28 keeps
    // "2026-02-" and becomes 2026-02-01.
    filter.fromDate = filter.toDate.substr(0, 8) + "01";
}

// A listing's text in memory, as it would be printed.
template <typename Print>
bool PrintToText(Print print, std::string& text, std::string& error) {
    char* buffer = nullptr;
    size_t size = 0;
    // open_memstream gives a FILE that grows a heap buffer, so the same printing functions serve
    // both standard output and a mail.
    std::FILE* memory = open_memstream(&buffer, &size);
    if (memory == nullptr) {
        error = "out of memory";
        return false;
    }
    const bool printed = print(memory);
    // The stream brings buffer and size up to date only when it is flushed or closed, so the text
    // must not be read before this.
    std::fclose(memory);
    // A string must not be built from a null pointer, hence the fallback. The text is filled in
    // even when printing failed, so callers may use it only when this returns true.
    text.assign(buffer != nullptr ? buffer : "", size);
    // The buffer was allocated by the stream but belongs to the caller, and fclose does not
    // release it.
    std::free(buffer);
    return printed;
}

// report --mail: the table as the mail's text, the CSV attached.
bool MailReport(Store& store, ReportPeriod period, const CallFilter& filter, const MailSettings& mail,
                const std::string& recipients, std::string& error) {
    std::string table, csv;
    int64_t leftOut = 0;
    // The report is run twice over the same store, once per form. The || stops at the first
    // failure, so `error` still tells what went wrong there and no mail goes out.
    if (!PrintToText(
            [&](std::FILE* file) {
                return PrintReport(store, period, filter, ListingForm::Table, file, leftOut, error);
            },
            table, error) ||
        !PrintToText(
            [&](std::FILE* file) { return PrintReport(store, period, filter, ListingForm::Csv, file, leftOut, error); },
            csv, error)) {
        return false;
    }
    const std::string& from = filter.fromDate;
    const std::string& to = filter.toDate;
    // The five cases follow which ends of the range are set. From 2026-02-01 to 2026-02-28 reads
    // "calls from 2026-02-01 to 2026-02-28"; equal ends read "calls of 2026-02-28".
    const std::string calls = from.empty() && to.empty() ? "all calls"
                              : from.empty()             ? "calls up to " + to
                              : to.empty()               ? "calls from " + from + " on"
                              : from == to               ? "calls of " + from
                                                         : "calls from " + from + " to " + to;
    // The range goes into the attachment's name: pbxhost-report-2026-02-01-2026-02-28.csv for a
    // month, pbxhost-report-2026-02-28.csv for a single day, and pbxhost-report.csv with no dates.
    const std::string name =
        "pbxhost-report" + (from.empty() ? "" : "-" + from) + (to.empty() || to == from ? "" : "-" + to) + ".csv";
    const std::string per = period == ReportPeriod::Day     ? "per day and calling number"
                            : period == ReportPeriod::Month ? "per month and calling number"
                                                            : "per calling number";
    return SendReportMail(mail, recipients, "pbxhost report: " + calls,
                          "pbxhost report: " + calls + ", " + per + "\n\n" + table, name, csv, error);
}

}  // namespace

// Places a relative database file under the state directory, so that the store does not depend on
// the directory pbxhost was started in. With state_dir /srv/pbx, calls.db becomes
// /srv/pbx/calls.db. Absolute paths, file: URIs, server locations and an empty path come back
// unchanged, as does everything when no state directory is set.
std::string ResolvedDatabase(const Settings& settings) {
    const std::string& db = settings.db;
    // Searching backwards from position 0 can match only at the start, so this rfind asks whether
    // the text begins with "file:".
    const bool relativeFile = !db.empty() && db[0] != '/' && db.rfind("file:", 0) != 0 && !IsServerLocation(db);
    if (!relativeFile || settings.stateDir.empty()) {
        return db;
    }
    return settings.stateDir + (settings.stateDir.back() == '/' ? "" : "/") + db;
}

// Hands the code back so that a caller can log and leave in one statement, as in `return
// Complain(error, ExitCode::Usage)`.
ExitCode Complain(const std::string& message, ExitCode code) {
    LogNote(LogPriority::Error, message);
    return code;
}

// Runs the driver as record host or, with commandMode, as command host. Bad usage is refused
// first, while neither module nor store is open; from the module on, each early return has to
// close what was opened before it. The two modes differ in the checks they make, in the side the
// session gets and in the second store connection that the command host needs.
ExitCode RunDriverSubcommand(const CommandLine& line, bool commandMode) {
    Settings settings;
    ExitCode failure = ExitCode::Failure;
    if (!LoadSettingsWithDatabase(line, settings, failure)) {
        return failure;
    }
    // Covers the early returns below. The normal path wipes the secrets sooner, before the long
    // run of the driver, and the guard then only repeats that.
    const SecretsForgotten forgotten{settings};
    if (settings.link.empty()) {
        return Complain("no link given; use --link or 'link' in the settings file", ExitCode::Usage);
    }
    if (!RequireExchangeForServer(settings, failure)) {
        return failure;
    }
    LinkTarget target;
    std::string error;
    if (!ParseLinkTarget(settings.link, target, error)) {
        return Complain(error, ExitCode::Usage);
    }
    if (!commandMode && target.kind == LinkKind::Sim) {
        // The driver cannot tell framed text from plain; a mismatch only
        // shows as wrong dates or silence, so point it out at once.
        if (target.simFramed != settings.framed) {
            LogNote(LogPriority::Notice, std::string("note: the simulated exchange sends ") +
                                             (target.simFramed ? "framed" : "plain") + " records but --framed is " +
                                             (settings.framed ? "set" : "not set"));
        }
    }
    if (!commandMode && target.kind == LinkKind::File &&
        !MayReplayInRecordMode(target.path, ResolveTraceDirectory(settings).directory, error)) {
        return Complain(error, ExitCode::Usage);
    }
    if (!commandMode) {
        // A read-only place (a service's sandbox, most often) refuses every
        // trace line for as long as pbxhost runs; restarting would not help.
        const std::string traceDirectory = ResolveTraceDirectory(settings).directory;
        bool readOnlyPlace = false;
        // Only a read-only place stops the start. When the directory cannot be written for another
        // reason, the host goes on.
        if (!TraceDirectoryIsWritable(traceDirectory, error, &readOnlyPlace) && readOnlyPlace) {
            return Complain("trace files cannot be written in " + traceDirectory + " (" + error +
                                "): give trace_dir (or --trace-dir) a directory pbxhost may write, or add it to the "
                                "unit's ReadWritePaths=",
                            ExitCode::Usage);
        }
    }
    if (commandMode && target.kind == LinkKind::Sim) {
        // The simulated exchange serves its command port in command mode unless told otherwise.
        target.simOptions = target.simOptions.empty() ? "mode=commands" : "mode=commands," + target.simOptions;
    }
    DriverModule module;
    // The module is opened before the store, so that a bad module path does not leave a newly made
    // database behind.
    if (!OpenDriverModule(settings.module, module, error)) {
        return Complain(error, ExitCode::Failure);
    }
    Store store;
    // This opening may create the store or bring its schema up to date, so it has to come before
    // the command host's second connection, which is opened for writing only.
    if (!OpenSettingsStore(settings, StoreOpening::Migrate, store, failure)) {
        CloseDriverModule(module);
        return failure;
    }
    HostSession session;
    RecordSide record;
    CommandSide command;
    if (commandMode) {
        // The job queue is read through a connection of its own, whose
        // waits are short: the writer of the write queue has the other.
        if (!OpenSettingsStore(settings, StoreOpening::Write, command.jobs, failure)) {
            CloseStore(store);
            CloseDriverModule(module);
            return failure;
        }
        SetStoreWaitLimit(command.jobs, kJobQueueWaitLimitMs);
        command.untilIdle = line.untilIdle;
        // The session gets a pointer to a local of this function, and just one of its two sides is
        // set. Both sides must outlive RunDriverOnLink, so they are declared here and not inside
        // the branches.
        session.command = &command;
    } else {
        record.keepRecordMessages = settings.keepRecordMessages;
        session.record = &record;
    }
    // The session takes a copy of its own, made while the secrets are still there: wiping the
    // local settings first would leave it without the exchange's login texts.
    session.settings = settings;
    // The alerts' connection is opened later, where the store was.
    session.storeLocation = LocationOf(settings, ResolvedDatabase(settings));
    ForgetSecrets(settings);
    // The store keeps what it needs to connect again; the session needs only the login texts.
    WipeText(session.settings.dbPassword);
    const SessionEnd end = RunDriverOnLink(session, target, module, store);
    // A start refused before anything was stored leaves no empty store behind.
    CloseStoreDiscardingIfUnused(store);
    // Reached in record mode too, where this store was never opened, so CloseStore has to accept
    // such a store.
    CloseStore(command.jobs);
    CloseDriverModule(module);
    switch (end) {
    case SessionEnd::Finished:
        return ExitCode::Done;
    case SessionEnd::SpoolHeld:
        // A held spool gets the exit code of bad usage, apart from the ends that count as
        // failures.
        return ExitCode::Usage;
    case SessionEnd::Refused:
    case SessionEnd::Failed:
        break;
    }
    return ExitCode::Failure;
}

// Stores a job in the queue and does not talk to the exchange itself; a command host reads the
// queue and passes the job on. `command` is the driver's name for the job and also chooses the
// default category.
ExitCode QueueJobSubcommand(const CommandLine& line, const char* command) {
    Settings settings;
    ExitCode failure = ExitCode::Failure;
    if (!LoadSettingsWithDatabase(line, settings, failure)) {
        return failure;
    }
    const bool allow = std::string(command) == kAllowCommand;
    // An empty --category is refused instead of falling back to the default, so that an unset
    // variable in a script does not queue a job with a category nobody chose.
    if (line.categoryGiven && line.category.empty()) {
        ForgetSecrets(settings);
        return Complain("--category needs a category", ExitCode::Usage);
    }
    const std::string category = line.categoryGiven ? line.category : DefaultCategory(settings, command);
    std::string error;
    // The default category is checked just like a given one, since it may come from the settings
    // file.
    if (!CheckJobFields(line.extension, category, error)) {
        ForgetSecrets(settings);
        return Complain(error + "; nothing queued", ExitCode::Usage);
    }
    Store store;
    // The && keeps the store closed when the exchange is missing, and whichever step fails sets
    // `failure`. Keeping both in one expression lets a single ForgetSecrets serve success and
    // failure.
    const bool opened =
        RequireExchangeForServer(settings, failure) && OpenSettingsStore(settings, StoreOpening::Write, store, failure);
    ForgetSecrets(settings);
    if (!opened) {
        return failure;
    }
    int64_t id = 0;
    const bool queued = QueueJob(store, command, line.extension, category, id, error);
    CloseStore(store);
    if (!queued) {
        return Complain(error, ExitCode::Failure);
    }
    std::printf("queued job %lld: %s %s, category %s\n", static_cast<long long>(id), allow ? "allow" : "bar",
                line.extension.c_str(), category.c_str());
    return ExitCode::Done;
}

// Serves calls, jobs, report and alerts. The filters are checked before the settings are read, and
// the store is opened for reading only.
ExitCode ShowListingSubcommand(const CommandLine& line, Listing listing) {
    if (!line.emptyFilterOption.empty()) {
        return Complain(line.emptyFilterOption + " is empty: an empty filter would take in every call; give it a " +
                            "value or leave it out",
                        ExitCode::Usage);
    }
    CallFilter filter = line.filter;
    if (!line.previous.empty()) {
        TakePreviousPeriod(line.previous, filter);
    }
    // This runs after --previous has been worked out, so computed and typed dates pass the same
    // check. An empty date leaves that end open.
    for (const auto& [option, date] : {std::pair{"--from", filter.fromDate}, std::pair{"--to", filter.toDate}}) {
        if (!date.empty() && !IsCalendarDateText(date)) {
            return Complain(std::string(option) + " must be a date like 2026-12-01, not '" + date + "'",
                            ExitCode::Usage);
        }
    }
    // Dates written year first with fixed widths sort as text in calendar order, so comparing the
    // strings is enough. Equal dates are allowed and mean one day.
    if (!filter.fromDate.empty() && !filter.toDate.empty() && filter.fromDate > filter.toDate) {
        return Complain("--from " + filter.fromDate + " lies after --to " + filter.toDate, ExitCode::Usage);
    }
    Settings settings;
    ExitCode failure = ExitCode::Failure;
    if (!LoadSettingsWithDatabase(line, settings, failure)) {
        return failure;
    }
    // An unknown name is refused before the store is opened, so no report is worked out that could
    // not be sent.
    if (!line.mailRecipients.empty() && FindRecipients(settings.alerts.mail, line.mailRecipients) == nullptr) {
        return Complain(
            "--mail " + line.mailRecipients + ": the settings file names no such recipients in " + "[mail.recipients]",
            ExitCode::Usage);
    }
    Store store;
    const bool opened = OpenSettingsStore(settings, StoreOpening::Read, store, failure);
    ForgetSecrets(settings);
    if (!opened) {
        return failure;
    }
    std::string error;
    // CSV wins when both --csv and --json are set, and in the same way per day wins over per month
    // just below.
    const ListingForm form = line.csv ? ListingForm::Csv : line.json ? ListingForm::Json : ListingForm::Table;
    const ReportPeriod period = line.perDay     ? ReportPeriod::Day
                                : line.perMonth ? ReportPeriod::Month
                                                : ReportPeriod::None;
    bool shown = false;
    int64_t leftOut = 0;
    switch (listing) {
    case Listing::Calls:
        shown = PrintCalls(store, filter, form, stdout, error);
        break;
    case Listing::Jobs:
        // Of the filter, only the exchange applies to jobs. Alerts take the two dates and the rule
        // instead.
        shown = PrintJobs(store, filter.exchange, form, stdout, error);
        break;
    case Listing::Report:
        if (!line.mailRecipients.empty()) {
            // The mail has its own fixed forms, a table and a CSV, so `form` plays no part.
            // MailReport also keeps its own count of calls left out, so the note at the end is not
            // logged for a mailed report.
            shown = MailReport(store, period, filter, settings.alerts.mail, line.mailRecipients, error);
            if (shown) {
                std::printf("report mailed to %s\n", line.mailRecipients.c_str());
            }
            break;
        }
        shown = PrintReport(store, period, filter, form, stdout, leftOut, error);
        break;
    case Listing::Alerts:
        shown = PrintAlerts(store, AlertFilter{filter.fromDate, filter.toDate, line.alertRule}, form, stdout, error);
        break;
    }
    CloseStore(store);
    if (!shown) {
        return Complain(error, ExitCode::Failure);
    }
    // The table says so itself; CSV and JSON stay rows only.
    if (leftOut > 0 && form != ListingForm::Table) {
        LogNote(LogPriority::Notice, "note: " + std::to_string(leftOut) + " call" + (leftOut == 1 ? "" : "s") +
                                         " with a negative duration left out of the sums");
    }
    return ExitCode::Done;
}

// Stores the calls of old trace files in three steps: read and check the files, open the module
// and the store, then run each file through the driver module. The settings stay in use for the
// import itself, but without their secrets, which go once the store is open.
ExitCode ImportTraceSubcommand(const CommandLine& line) {
    Settings settings;
    ExitCode failure = ExitCode::Failure;
    if (!LoadSettingsWithDatabase(line, settings, failure)) {
        return failure;
    }
    if (!RequireExchangeForServer(settings, failure)) {
        ForgetSecrets(settings);
        return failure;
    }
    // Every file is read once before anything is stored, so a typo stores nothing.
    std::vector<TraceFileToImport> files;
    std::string error;
    for (const std::string& path : line.traceFiles) {
        TraceFileToImport file;
        file.path = path;
        // The day comes from the file's name, so 20261201-comm.trace holds the lines of
        // 2026-12-01. A renamed file is refused, as its calls could not be dated.
        if (!TraceFileDate(path, file.date)) {
            ForgetSecrets(settings);
            return Complain("cannot tell the day of " + path + ": a trace file is named YYYYMMDD-comm.trace",
                            ExitCode::Usage);
        }
        // This first reading also counts the lines that cannot be read, which the summary for the
        // file reports at the end.
        if (!PrepareTraceImport(file, error)) {
            ForgetSecrets(settings);
            return Complain(error, ExitCode::Failure);
        }
        files.push_back(std::move(file));
    }
    DriverModule module;
    if (!OpenDriverModule(settings.module, module, error)) {
        ForgetSecrets(settings);
        return Complain(error, ExitCode::Failure);
    }
    Store store;
    const bool opened = OpenSettingsStore(settings, StoreOpening::Write, store, failure);
    ForgetSecrets(settings);
    if (!opened) {
        CloseDriverModule(module);
        return failure;
    }
    // A spool of pbxhost 0.9 holds calls whose place in their trace file
    // was not kept: stored after the imported ones, they would be stored twice.
    const std::string spool = StoreFileBase(store) + ".record.spool";
    // With an error_code, exists reports trouble through its argument instead of throwing, so the
    // store and the module are still closed in order below.
    std::error_code ignored;
    if (std::filesystem::exists(spool, ignored)) {
        CloseStore(store);
        CloseDriverModule(module);
        return Complain("calls wait in " + spool +
                            " to be written to the database (pbxhost record runs, or "
                            "ended while the database failed); import once pbxhost record has written them",
                        ExitCode::Failure);
    }
    ExitCode code = ExitCode::Done;
    // Taken once, before the first file adds anything, and used for all files, so it describes the
    // store as it was before this run.
    const ImportedCalls stored = StoreImportedCalls(store);
    for (const TraceFileToImport& file : files) {
        ImportCounts counts;
        // The first file that fails ends the import. Files before it stay stored and have had
        // their line printed, and the run as a whole returns a failure.
        if (!ImportTraceFile(file, settings, module, stored, counts, error)) {
            code = Complain(error, ExitCode::Failure);
            break;
        }
        std::printf("%s: %lld line%s, %lld call%s stored, %lld stored before", file.path.c_str(),
                    static_cast<long long>(counts.lines), counts.lines == 1 ? "" : "s",
                    static_cast<long long>(counts.stored), counts.stored == 1 ? "" : "s",
                    static_cast<long long>(counts.storedBefore));
        const int64_t unreadable = file.census.unreadable;
        if (unreadable > 0) {
            std::printf(", %lld unreadable line%s left out", static_cast<long long>(unreadable),
                        unreadable == 1 ? "" : "s");
        }
        std::printf("\n");
    }
    CloseStore(store);
    CloseDriverModule(module);
    return code;
}

namespace {

// migrate --to: the SQLite store of the settings copied into the
// PostgreSQL store `to`; run again, it copies only what is new.
ExitCode CopyToServer(const Settings& settings, const std::string& to) {
    ExitCode failure = ExitCode::Failure;
    // Only SQLite to PostgreSQL is supported, so both ends are checked before either store is
    // touched.
    if (!IsServerLocation(to)) {
        return Complain("--to takes a PostgreSQL URI (postgresql://...) or keyword string (host=... dbname=...)",
                        ExitCode::Usage);
    }
    if (IsServerLocation(settings.db)) {
        return Complain("migrate --to copies a SQLite store (--db FILE) into PostgreSQL; --db names a server",
                        ExitCode::Usage);
    }
    // A SQLite store of an older pbxhost is brought up to date first: its
    // rows are tagged with the exchange then, which must be the right one.
    Store source;
    StoreLocation location = LocationOf(settings, ResolvedDatabase(settings));
    std::string error;
    // A look with the Read opening tells the schema's age without changing the file. It has to
    // come first, because the Migrate opening below would bring an older store up to date and tag
    // its rows at once.
    const StoreOpened found = OpenStore(location, StoreOpening::Read, source, error);
    CloseStore(source);
    if (found == StoreOpened::OlderSchema && !settings.exchangeGiven) {
        return Complain(error + "; its rows are tagged with an exchange as it is: give it with --exchange",
                        ExitCode::Usage);
    }
    // A missing source must be caught here as well: the Migrate opening would make an empty store
    // and then copy nothing from it. Of the outcomes left, only Failed is a failure; a missing,
    // refused or newer store is bad usage.
    if (found != StoreOpened::Opened && found != StoreOpened::OlderSchema) {
        return Complain(error, found == StoreOpened::Failed ? ExitCode::Failure : ExitCode::Usage);
    }
    if (!OpenSettingsStore(settings, StoreOpening::Migrate, source, failure)) {
        return failure;
    }
    Store target;
    // The target is opened with the same password and exchange from the settings; only the
    // database differs. Its schema is made or updated before any row is copied.
    if (!OpenSettingsStore(settings, StoreOpening::Migrate, target, failure, to)) {
        CloseStore(source);
        return failure;
    }
    CopyCounts counts;
    const bool copied = CopyStore(source, target, counts, error);
    // Printed even when the copy broke off, so the user sees how far it came before reading the
    // error.
    std::printf("%s -> %s: %lld call%s copied (%lld held already), %lld job%s copied, %lld message%s copied\n",
                source.name.c_str(), target.name.c_str(), static_cast<long long>(counts.calls),
                counts.calls == 1 ? "" : "s", static_cast<long long>(counts.callsThere),
                static_cast<long long>(counts.jobs), counts.jobs == 1 ? "" : "s",
                static_cast<long long>(counts.messages), counts.messages == 1 ? "" : "s");
    CloseStore(target);
    CloseStore(source);
    if (!copied) {
        return Complain(error + " (run it again: it goes on where it stopped)", ExitCode::Failure);
    }
    return ExitCode::Done;
}

}  // namespace

// Brings the settings' own store up to the current schema, or with --to copies it to a server. The
// printed message depends on what the store was before, which can no longer be told once it has
// been migrated.
ExitCode MigrateSubcommand(const CommandLine& line) {
    Settings settings;
    ExitCode failure = ExitCode::Failure;
    if (!LoadSettingsWithDatabase(line, settings, failure)) {
        return failure;
    }
    const SecretsForgotten forgotten{settings};
    if (!line.migrateTo.empty()) {
        return CopyToServer(settings, line.migrateTo);
    }
    // What the store holds before, for the message: a listing's opening
    // tells an older schema from a current one without changing anything.
    Store before;
    StoreLocation location = LocationOf(settings, ResolvedDatabase(settings));
    std::string error;
    const StoreOpened found = OpenStore(location, StoreOpening::Read, before, error);
    CloseStore(before);
    // Only these two outcomes end the command here. A missing store is what the Migrate opening is
    // about to make, and a failed look is left for that opening to report.
    if (found == StoreOpened::NewerSchema || found == StoreOpened::Refused) {
        return Complain(error, ExitCode::Usage);
    }
    Store store;
    if (!OpenSettingsStore(settings, StoreOpening::Migrate, store, failure)) {
        return failure;
    }
    // The name is copied out while the store is open, for the messages printed after it is closed.
    const std::string shown = store.name;
    CloseStore(store);
    if (found == StoreOpened::Opened) {
        std::printf("%s: up to date (schema %d)\n", shown.c_str(), kSchemaVersion);
    } else if (found == StoreOpened::OlderSchema) {
        std::printf("%s: brought up to schema %d; its rows are exchange %s's\n", shown.c_str(), kSchemaVersion,
                    settings.exchange.c_str());
    } else {
        std::printf("%s: made with schema %d\n", shown.c_str(), kSchemaVersion);
    }
    return ExitCode::Done;
}

// Loads the settings without the database check that the store's subcommands use, so a database
// path that keeps nothing does not stop the demo.
ExitCode DemoSubcommand(const CommandLine& line) {
    Settings settings;
    ExitCode failure = ExitCode::Failure;
    if (!LoadSettings(line, settings, failure)) {
        return failure;
    }
    DriverModule module;
    std::string error;
    if (!OpenDriverModule(settings.module, module, error)) {
        ForgetSecrets(settings);
        return Complain(error, ExitCode::Failure);
    }
    const ExitCode code = RunDemo(settings, module);
    ForgetSecrets(settings);
    CloseDriverModule(module);
    return code;
}

}  // namespace pbxhost

namespace pbxhost {

namespace {

// The users file as serve reads it: relative to state_dir when relative.
std::string ResolvedUsersFile(const Settings& settings) {
    const std::string& file = settings.serve.usersFile;
    // Follows the same rule as ResolvedDatabase: with state_dir /srv/pbx, the file "users" becomes
    // /srv/pbx/users. An empty name stays empty instead of turning into the directory, which lets
    // LoadUsers notice that none was given.
    if (file.empty() || file[0] == '/' || settings.stateDir.empty()) {
        return file;
    }
    return settings.stateDir + (settings.stateDir.back() == '/' ? "" : "/") + file;
}

// One line of standard input, without echo on a terminal.
bool ReadSecretLine(const char* prompt, std::string& line) {
    // Input from a pipe or a file gets no prompt and no change of terminal settings, so a script
    // can supply the password.
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        // The prompt goes to standard error, which keeps standard output for results.
        std::fprintf(stderr, "%s", prompt);
        tcgetattr(STDIN_FILENO, &saved);
        // Only the echo bit is cleared in a copy; the saved settings are put back unchanged after
        // the line is read, whether or not reading succeeded.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed, so the line has to be ended here for the next message
        // to start on a new one.
        std::fprintf(stderr, "\n");
    }
    // getline removes the newline only. Text with Windows line ends would otherwise leave a
    // carriage return as part of the password.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // False means that input ended before anything could be read. An empty line counts as read and
    // is left to the caller to judge.
    return read;
}

// Without --role the answer is viewer, the default for a new user or token. PasswdSubcommand looks
// at line.role again, so that this default does not lower the role of a user who already exists.
bool ReadRole(const CommandLine& line, Role& role, ExitCode& failure) {
    if (line.role.empty()) {
        role = Role::Viewer;
        return true;
    }
    if (!ParseRole(line.role, role)) {
        failure = Complain("--role must be viewer or clerk, not '" + line.role + "'", ExitCode::Usage);
        return false;
    }
    return true;
}

// The users file of the settings, read; false with the exit code after a message.
bool LoadUsers(const CommandLine& line, std::string& path, UsersFile& users, ExitCode& failure) {
    Settings settings;
    if (!LoadSettings(line, settings, failure)) {
        return false;
    }
    // Only the path of the users file is needed from here on, so the secrets can go before it is
    // read.
    ForgetSecrets(settings);
    path = ResolvedUsersFile(settings);
    if (path.empty()) {
        failure = Complain("no users file: give serve.users_file in the settings file", ExitCode::Usage);
        return false;
    }
    bool missing = false;
    std::string error;
    if (!ReadUsersFile(path, users, missing, error)) {
        failure = Complain(error, ExitCode::Failure);
        return false;
    }
    return true;
}

}  // namespace

// Runs the server until it ends and turns its end into an exit code; a refused start counts as bad
// usage.
ExitCode ServeSubcommand(const CommandLine& line) {
    Settings settings;
    ExitCode failure = ExitCode::Failure;
    if (!LoadSettingsWithDatabase(line, settings, failure)) {
        return failure;
    }
    // Of the secrets, serve needs only a server's password, for the
    // connections its workers open as they need them.
    std::string password;
    // The password is swapped out first because ForgetSecrets would wipe it with the rest. It
    // lives on only in this local, which is wiped once RunServe has returned.
    password.swap(settings.dbPassword);
    ForgetSecrets(settings);
    const ServeEnd end = RunServe(settings, ResolvedDatabase(settings), password, ResolvedUsersFile(settings));
    WipeText(password);
    switch (end) {
    case ServeEnd::Stopped:
        return ExitCode::Done;
    case ServeEnd::Refused:
        return ExitCode::Usage;
    case ServeEnd::Failed:
        break;
    }
    return ExitCode::Failure;
}

// Adds a user, changes one or removes one, by reading the whole users file, editing it in memory
// and writing it back. Every check comes before WriteUsersFile, so a refused password or name
// leaves the file as it was.
ExitCode PasswdSubcommand(const CommandLine& line) {
    if (!IsAccountName(line.account)) {
        return Complain("a user's name is 1 to 32 letters, digits, '.', '_' or '-'", ExitCode::Usage);
    }
    Role role = Role::Viewer;
    ExitCode failure = ExitCode::Failure;
    std::string path;
    UsersFile users;
    if (!ReadRole(line, role, failure) || !LoadUsers(line, path, users, failure)) {
        return failure;
    }
    // The iterator points into users.users and holds only until that vector is changed; the end
    // iterator means there is no such user.
    auto known = std::find_if(users.users.begin(), users.users.end(),
                              [&line](const ConsoleUser& user) { return user.name == line.account; });
    std::string error;
    if (line.remove) {
        if (known == users.users.end()) {
            return Complain("no user " + line.account + " in " + path, ExitCode::Usage);
        }
        users.users.erase(known);
        if (!WriteUsersFile(path, users, error)) {
            return Complain(error, ExitCode::Failure);
        }
        std::printf("removed user %s from %s (a running serve keeps it until it starts again)\n", line.account.c_str(),
                    path.c_str());
        return ExitCode::Done;
    }
    std::string password;
    std::string again;
    if (!ReadSecretLine(("password for " + line.account + ": ").c_str(), password)) {
        return Complain("no password given on standard input", ExitCode::Usage);
    }
    // The second entry is asked for only at a terminal, where typing is not seen. Piped input is
    // read once, so a script needs to send a single line.
    if (isatty(STDIN_FILENO) != 0 && (!ReadSecretLine("the same again: ", again) || again != password)) {
        WipeText(password);
        WipeText(again);
        return Complain("the two passwords differ; nothing changed", ExitCode::Usage);
    }
    WipeText(again);
    // Both limits are allowed: 8 and 256 pass, 7 and 257 are refused.
    if (password.size() < 8 || password.size() > 256) {
        WipeText(password);
        return Complain("a password has 8 to 256 characters", ExitCode::Usage);
    }
    std::string hash;
    const bool hashed = HashPassword(password, hash);
    // The plain password is not needed once it is hashed, so it is wiped before the result is even
    // looked at. Only the hash goes into the users file.
    WipeText(password);
    if (!hashed) {
        return Complain("cannot hash the password (out of memory)", ExitCode::Failure);
    }
    // This has to be settled before push_back, which may move the vector's storage and leave
    // `known` invalid. Everything below asks `added` and uses `known` only for a user who was
    // there already.
    const bool added = known == users.users.end();
    if (added) {
        users.users.push_back({line.account, role, hash});
    } else {
        known->passwordHash = hash;
        // A password change without --role keeps the user's role: a clerk stays a clerk, although
        // ReadRole answered viewer.
        if (!line.role.empty()) {
            known->role = role;
        }
    }
    if (!WriteUsersFile(path, users, error)) {
        return Complain(error, ExitCode::Failure);
    }
    const Role kept = added ? role : known->role;
    std::printf("%s user %s (%s) in %s; a running serve reads it when it starts again\n", added ? "added" : "changed",
                line.account.c_str(), RoleName(kept), path.c_str());
    return ExitCode::Done;
}

// Makes a named token, or removes it with line.remove, by editing the same users file that holds
// the users. The token is made here rather than typed in, so there is nothing to ask for.
ExitCode TokenSubcommand(const CommandLine& line) {
    if (!IsAccountName(line.account)) {
        return Complain("a token's name is 1 to 32 letters, digits, '.', '_' or '-'", ExitCode::Usage);
    }
    Role role = Role::Viewer;
    ExitCode failure = ExitCode::Failure;
    std::string path;
    UsersFile users;
    if (!ReadRole(line, role, failure) || !LoadUsers(line, path, users, failure)) {
        return failure;
    }
    // Entries of that name are dropped in both cases. When a token is being made, the new one
    // therefore replaces the old, and a name does not occur twice.
    users.tokens.erase(std::remove_if(users.tokens.begin(), users.tokens.end(),
                                      [&line](const ApiToken& token) { return token.name == line.account; }),
                       users.tokens.end());
    std::string error;
    std::string token;
    if (!line.remove) {
        std::string hash;
        // The token goes to the user and the hash into the file, so a lost token cannot be read
        // back from there; making it again under the same name replaces it.
        if (!MakeToken(users.tokenKey, token, hash)) {
            return Complain("cannot make a token", ExitCode::Failure);
        }
        users.tokens.push_back({line.account, role, hash});
    }
    // The file is written before the token is shown, so a script does not receive a token whose
    // hash was not stored. When writing fails the token is wiped unseen.
    if (!WriteUsersFile(path, users, error)) {
        WipeText(token);
        return Complain(error, ExitCode::Failure);
    }
    if (line.remove) {
        std::printf("removed token %s from %s\n", line.account.c_str(), path.c_str());
    } else {
        // The token itself alone on standard output, for a script; it is shown this once.
        std::printf("%s\n", token.c_str());
        std::fprintf(stderr, "pbxhost: token %s (%s) kept as a hash in %s; it is not shown again\n",
                     line.account.c_str(), RoleName(role), path.c_str());
        WipeText(token);
    }
    return ExitCode::Done;
}

}  // namespace pbxhost
