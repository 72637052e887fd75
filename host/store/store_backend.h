// What a store backend provides: one table of operations over its own
// connection (Store::connection), in the manner of the links' backends.
// store.h's functions check the store and hand over to these; a backend
// never sees a store of another backend. Errors come back as messages that
// name the store and never hold a password.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/store/report.h"
#include "host/store/store.h"

namespace pbxhost {

// One row of a report query: a period and calling number, and the calls
// of one currency and number of decimals among them (or the unpriced ones).
struct ReportPart {
    ReportRow row;
    int decimals = 0;
    std::string currency;
};
using ReportPartVisitor = std::function<bool(const ReportPart& part)>;

struct StoreBackend {
    const char* name;
    // Opens the store and sets store.connection, store.name; on any outcome
    // but Opened it leaves the store closed.
    StoreOpened (*open)(StoreLocation& location, StoreOpening opening, Store& store, std::string& error);
    void (*close)(Store& store);
    // Closes the store, and removes it when this opening created it and
    // nothing was written to it since: a start refused after the store was
    // opened leaves nothing behind.
    void (*closeAndDiscardIfUnused)(Store& store);
    std::string (*fileBase)(const Store& store);
    // How long one operation may wait for another program's lock (or, for
    // a server, for its answer) before it fails.
    void (*setWaitLimit)(Store& store, int milliseconds);

    bool (*writeBatch)(Store& store, const PendingWrite* writes, size_t count, const SpoolProgress& progress,
                       BatchOutcome& outcome);
    bool (*readSpoolProgress)(Store& store, const std::string& spool, int64_t& written, std::string& error);
    bool (*forgetSpoolProgress)(Store& store, const std::string& spool, std::string& error);

    bool (*queueJob)(Store& store, const std::string& command, const std::string& directory,
                     const std::string& category, int64_t& id, std::string& error);
    JobTaking (*takeOldestWaitingJob)(Store& store, JobRow& job, std::string& error);
    bool (*countUnfinishedJobs)(Store& store, int64_t& count, std::string& error);

    bool (*writeLinkStatus)(Store& store, const LinkStatusRow& status, std::string& error);
    bool (*forEachLinkStatus)(Store& store, const LinkStatusVisitor& visit, std::string& error);

    // The call of the store's exchange stored last whose trace day is
    // `sinceDate` or later: its trace date, line and occurrence in `call`.
    bool (*findLastTracedCall)(Store& store, const std::string& sinceDate, CallRow& call, bool& found,
                               std::string& error);

    bool (*writeAlerts)(Store& store, const std::vector<AlertRow>& alerts, std::string& error);
    bool (*forEachAlert)(Store& store, const AlertFilter& filter, const AlertVisitor& visit, std::string& error);

    bool (*forEachCall)(Store& store, const CallFilter& filter, const CallVisitor& visit, std::string& error);
    bool (*forEachJob)(Store& store, const JobVisitor& visit, std::string& error);
    // Whether the calls `filter` lets through are of more than one exchange,
    // and whether the jobs are, found without reading every row.
    bool (*callsOfSeveralExchanges)(Store& store, const CallFilter& filter, bool& several, std::string& error);
    bool (*jobsOfSeveralExchanges)(Store& store, bool& several, std::string& error);
    // The report's parts in the order of exchange, period and calling
    // number, and the calls left out for a negative duration.
    bool (*forEachReportPart)(Store& store, ReportPeriod period, const CallFilter& filter,
                              const ReportPartVisitor& visit, int64_t& negativeDurations, std::string& error);

    // The web console's reads (call_page.h).
    bool (*forEachQueriedCall)(Store& store, const CallQuery& query, const CallVisitor& visit, std::string& error);
    bool (*forEachRecentJob)(Store& store, int64_t beforeId, int64_t limit, const JobVisitor& visit,
                             std::string& error);
    bool (*readJob)(Store& store, int64_t id, JobRow& job, bool& found, std::string& error);
    bool (*readStoreCounts)(Store& store, StoreCounts& counts, std::string& error);
    bool (*readStoreChanged)(Store& store, bool& changed, std::string& error);
    bool (*readLargestCallId)(Store& store, int64_t& largest, std::string& error);
};

extern const StoreBackend kSqliteBackend;
extern const StoreBackend kPostgresBackend;

}  // namespace pbxhost
