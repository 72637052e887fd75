/*
 * Connects a session's alert engine to the thread that delivers its alerts and to a store
 * connection of that thread's own. Notes from the driver's callbacks reach the engine, QueueAlert
 * hands what it raises to the dispatcher, and the dispatcher calls back into StoreAlerts for the
 * table and LogAlertLine for the journal. The running flag ties start, use and stop together:
 * until a start has fully succeeded, callers get a null engine and stopping does nothing.
 */
#include "host/session/alert_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "host/alerts/alert_message.h"
#include "host/log/program_log.h"
#include "host/store/jobs.h"
#include "host/text/wiped_text.h"

namespace pbxhost {

namespace {

// The alerts in one transaction, so that the recording's writes wait for
// the database's write lock once for all of them.
bool StoreAlerts(void* owner, const std::deque<Alert>& alerts, const std::string& hostName, std::string& error) {
    auto& service = *static_cast<AlertService*>(owner);
    // Tried again with each batch while the store is closed. A failed opening gives up the whole
    // batch before a row is written; once open, the connection serves the later batches too.
    if (!StoreIsOpen(service.store)) {
        // A copy, which OpenStore wipes: the service keeps its password
        // for the next try while the store cannot be opened.
        StoreLocation location = service.location;
        if (OpenStore(location, StoreOpening::Write, service.store, error) != StoreOpened::Opened) {
            return false;
        }
        WipeText(service.location.password);
    }
    std::vector<AlertRow> rows(alerts.size());
    for (size_t index = 0; index < alerts.size(); ++index) {
        const Alert& alert = alerts[index];
        AlertRow& row = rows[index];
        row.alertId = alert.id;
        row.at = alert.at;
        row.rule = alert.rule;
        row.kind = RuleKindName(alert.kind);
        row.severity = SeverityName(alert.severity);
        row.state = AlertStateName(alert.state);
        row.subject = alert.subject;
        row.text = alert.text;
        // The one field that carries the host's name; the columns above hold none.
        row.body = AlertJson(alert, hostName);
    }
    return WriteAlerts(service.store, rows, error);
}

}  // namespace

void StartAlertService(AlertService& service, const Settings& settings, const Store& store,
                       const StoreLocation& location, const std::string& mode) {
    if (settings.alerts.rules.empty()) {
        return;
    }
    // A store base of /data/calls and mode "record" give /data/calls.alerts/record. Only the
    // parent is made here, and mkdir makes a single level, so the directory above it must exist
    // already.
    const std::string parent =
        settings.alerts.queueDirectory.empty() ? StoreFileBase(store) + ".alerts" : settings.alerts.queueDirectory;
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        LogNote(LogPriority::Error, "cannot make the alert queue directory " + parent + "; alerts are off");
        return;
    }
    service.location = location;
    if (service.location.database.empty()) {
        service.location.database = store.name;
    }
    service.location.exchange = store.exchange;
    AlertDispatcher& dispatcher = service.dispatcher;
    dispatcher.log = LogAlertLine;
    dispatcher.archive = StoreAlerts;
    dispatcher.archiveOwner = &service;
    dispatcher.engine = &service.engine;
    std::string error;
    if (!StartAlertDispatcher(dispatcher, settings.alerts, parent + "/" + mode, error)) {
        LogNote(LogPriority::Error, error + "; alerts are off");
        WipeText(service.location.password);
        return;
    }
    StartAlertEngine(service.engine, settings.alerts, SystemSteadyMilliseconds, SystemLocalTime, QueueAlert,
                     &dispatcher);
    service.running = true;
}

// The flag is set as the last step of the start, so a session without rules or with a failed start
// gets null here.
AlertEngine* AlertEngineOf(AlertService& service) { return service.running ? &service.engine : nullptr; }

void StopAlertService(AlertService& service) {
    if (!service.running) {
        return;
    }
    // The dispatcher goes first: its thread uses the store and the password through StoreAlerts,
    // so neither may be closed or wiped while it still delivers.
    StopAlertDispatcher(service.dispatcher);
    CloseStore(service.store);
    WipeText(service.location.password);
    service.running = false;
}

// Filled by position: the order of these values must follow that of CallFacts.
CallFacts CallFactsOf(const CallRow& call) {
    return {call.start, call.calling, call.called, call.durationS, call.cost, call.costDecimals, call.currency};
}

void NoteFinishedJob(AlertEngine* engine, const CommandJob* job, const std::string& result,
                     const std::string& outcome) {
    if (engine == nullptr || job == nullptr) {
        return;
    }
    const std::string extension = job->Directory.Text != nullptr ? job->Directory.Text : "";
    // A result code wins over the message's outcome. Result "0001" is judged by OutcomeOfResult
    // whatever the outcome says; an empty result with an executed outcome gives executed; both
    // empty give unknown.
    NoteJobOutcome(engine, extension,
                   !result.empty()    ? OutcomeOfResult(result)
                   : !outcome.empty() ? outcome
                                      : kOutcomeUnknown);
}

void LogAlertLine(void*, int syslogPriority, const std::string& line) {
    LogNote(static_cast<LogPriority>(syslogPriority), line);
}

}  // namespace pbxhost
