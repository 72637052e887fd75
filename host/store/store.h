// pbxhost's store of calls, jobs and messages: one narrow interface, a
// backend per database engine behind it (a table of operations, as the
// links have). SQLite, a file on this machine, is the default; a
// PostgreSQL server serves many exchanges and their hosts at once.
//
// Every value travels as a bound parameter, so a text that looks like SQL
// is kept as it is. A change is committed before its function returns.
// A Store is used by one thread at a time; other threads open their own.
//
// The records: calls.h (the calls and the filter of the listings), jobs.h
// (the job queue), messages.h (the driver's messages), writes.h (what the
// write queue hands over in one transaction), report.h (the report).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/store/alerts.h"
#include "host/store/call_page.h"
#include "host/store/calls.h"
#include "host/store/jobs.h"
#include "host/store/messages.h"
#include "host/store/status.h"
#include "host/store/writes.h"

namespace pbxhost {

// The schema this pbxhost reads and writes. A store of an older one is
// brought up to it by record, command and migrate; every other subcommand
// refuses it, as every subcommand refuses a newer one.
inline constexpr int kSchemaVersion = 3;

// Where the store is, as the settings give it.
struct StoreLocation {
    // A file path or SQLite "file:" URI, or a PostgreSQL URI
    // (postgresql://...) or keyword string (host=... dbname=...).
    std::string database;
    std::string password;  // a PostgreSQL server's; secret, wiped once the connection is open
    // The exchange whose calls and jobs this host keeps: stored with every
    // row it writes, and the only one whose jobs it takes.
    std::string exchange = "default";
    // For a server store: the directory of this machine that keeps the
    // files belonging with it (the write queue's spools); empty: the current
    // directory. A SQLite store keeps them beside its file.
    std::string localDirectory;
    // The memory a connection may keep for the pages it read and for a
    // sort, in KiB; 0: the backend's own. A program with many connections
    // (serve, one per worker) keeps each small.
    int cacheKib = 0;
};

// What opening is for.
enum class StoreOpening {
    Read,     // listings: an existing store of this schema; nothing is created or changed
    Write,    // queueing a job, an import: created when missing; an older schema is refused
    Migrate,  // record, command, migrate: created when missing; an older schema brought up to date
};

// What OpenStore came to; `error` says more for all but Opened.
enum class StoreOpened {
    Opened,
    Missing,      // Read: no store there yet
    OlderSchema,  // made by an older pbxhost: `pbxhost migrate` brings it up to date
    NewerSchema,  // made by a newer pbxhost
    Refused,      // a location that cannot serve: keeps nothing, read-only or outside the sandbox
    Failed,       // cannot be opened or read now
};

struct StoreBackend;

struct Store {
    const StoreBackend* backend = nullptr;
    void* connection = nullptr;  // the backend's own
    std::string name;            // the store as messages name it: a path, a URI without its password
    std::string exchange = "default";
};

// True for a location that names a PostgreSQL server, not a file.
bool IsServerLocation(const std::string& database);

// Opens the store at `location` for `opening`; the right backend is chosen
// by the location. The password is wiped when this returns.
StoreOpened OpenStore(StoreLocation& location, StoreOpening opening, Store& store, std::string& error);
// For the tests and small tools: the file at `path`, exchange "default".
// OpenStore creates or migrates (Migrate); OpenStoreForReading reads (Read).
bool OpenStore(const std::string& path, Store& store, std::string& error);
bool OpenStoreForReading(const std::string& path, Store& store, std::string& error);
void CloseStore(Store& store);
// CloseStore, removing the store when this opening created it and nothing
// was written to it since: a start that is refused after the store was
// opened leaves no empty store behind.
void CloseStoreDiscardingIfUnused(Store& store);
bool StoreIsOpen(const Store& store);

// False, with a message, for a SQLite location that keeps nothing past the
// connection: an empty path, ":memory:", or a "file:" URI whose name is
// empty or ":memory:" or that asks for mode=memory or the memdb VFS.
bool DatabasePathKeepsData(const std::string& path, std::string& error);

// How long one operation may wait for another program's lock, or a server
// for its answer, before it fails (5 s when opened).
void SetStoreWaitLimit(Store& store, int milliseconds);

// Where files that belong with the store on this machine start their name:
// for SQLite the database file itself (its spools lie beside it), for a
// server a name in StoreLocation::localDirectory of its own per database.
std::string StoreFileBase(const Store& store);

// Writes `writes` in one transaction, together with `progress` (when it
// names a spool), so that a crash after the commit writes none of them
// again. A write the store refuses for what it holds is left out and
// counted; any other failure leaves nothing written. False when nothing
// was committed.
bool WriteBatch(Store& store, const PendingWrite* writes, size_t count, const SpoolProgress& progress,
                BatchOutcome& outcome);
// The number of the last record of `spool` in the store (0: none yet).
bool ReadSpoolProgress(Store& store, const std::string& spool, int64_t& written, std::string& error);
// Forgets the progress of a spool that is gone.
bool ForgetSpoolProgress(Store& store, const std::string& spool, std::string& error);

// The call of the store's exchange stored last whose trace file is of
// `sinceDate` (YYYY-MM-DD) or later, for a recording host that starts: its
// traceDate, traceLine and traceOccurrence in `call`; `found` false when
// there is none. False with a message.
bool FindLastTracedCall(Store& store, const std::string& sinceDate, CallRow& call, bool& found, std::string& error);

// The calls `filter` lets through, oldest first, one at a time; `visit`
// answers whether to go on. False with a message.
using CallVisitor = std::function<bool(const CallRow& call)>;
bool ForEachCall(Store& store, const CallFilter& filter, const CallVisitor& visit, std::string& error);
// Every job, oldest first, with its last message.
using JobVisitor = std::function<bool(const JobRow& job)>;
bool ForEachJob(Store& store, const JobVisitor& visit, std::string& error);
// Whether the calls `filter` lets through are of more than one exchange
// (false when there are none), and whether the jobs are: a listing that
// writes its rows as it reads them decides on its exchange column before
// the first. Neither reads every row.
bool CallsOfSeveralExchanges(Store& store, const CallFilter& filter, bool& several, std::string& error);
bool JobsOfSeveralExchanges(Store& store, bool& several, std::string& error);

// Writes a host's status row (the row of its exchange, mode and link), in a
// transaction of its own.
bool WriteLinkStatus(Store& store, const LinkStatusRow& status, std::string& error);
// Every status row, by exchange, mode and link.
using LinkStatusVisitor = std::function<bool(const LinkStatusRow& status)>;
bool ForEachLinkStatus(Store& store, const LinkStatusVisitor& visit, std::string& error);

// What CopyStore came to: rows copied now, and rows the target held
// already (a call by its identity).
struct CopyCounts {
    int64_t calls = 0, callsThere = 0;
    int64_t jobs = 0, jobsThere = 0;
    int64_t messages = 0, messagesThere = 0;
};
// Copies the calls, jobs and messages of the SQLite store `from` into the
// PostgreSQL store `to`, with their exchanges. Run again, it copies only
// what is new, so nothing is stored twice. False with a message; what was
// committed before the failure stays, and the next run goes on from there.
bool CopyStore(Store& from, Store& to, CopyCounts& counts, std::string& error);

// Writes the alerts (each with the store's exchange) in one transaction;
// an alert whose id is stored already is left out. Nothing is written when
// it fails.
bool WriteAlerts(Store& store, const std::vector<AlertRow>& alerts, std::string& error);
// The alerts `filter` lets through, oldest first.
using AlertVisitor = std::function<bool(const AlertRow& alert)>;
bool ForEachAlert(Store& store, const AlertFilter& filter, const AlertVisitor& visit, std::string& error);

// One write at a time, each its own transaction (for small tools and the
// tests; the host writes through its write queue).
bool InsertCall(Store& store, const CallRow& call, std::string& error, bool* inserted = nullptr);
bool InsertMessage(Store& store, const MessageRow& message, std::string& error);
bool ApplyJobChange(Store& store, const JobChange& change, std::string& error);
// The calls and jobs collected into a list (for small tools and the tests).
bool ListCalls(Store& store, const CallFilter& filter, std::vector<CallRow>& calls, std::string& error);
bool ListJobs(Store& store, std::vector<JobRow>& jobs, std::string& error);

// For the web console (call_page.h). The calls `query` lets through, in
// its order, one at a time, at most query.limit of them.
bool ForEachQueriedCall(Store& store, const CallQuery& query, const CallVisitor& visit, std::string& error);
// One page of them (query.limit, at least 1), and whether more lie beyond.
bool ReadCallPage(Store& store, const CallQuery& query, CallPage& page, std::string& error);
// At most `limit` jobs, newest first, those older than `beforeId` (0:
// from the newest on), each with its last message.
bool ForEachRecentJob(Store& store, int64_t beforeId, int64_t limit, const JobVisitor& visit, std::string& error);
// The job `id`; `found` false when there is none.
bool ReadJob(Store& store, int64_t id, JobRow& job, bool& found, std::string& error);
bool ReadStoreCounts(Store& store, StoreCounts& counts, std::string& error);
// Whether the store may have changed since this connection last asked:
// true when another connection (of this program or another) committed
// anything to it, or this one wrote, in the meantime, and the first time a
// connection is asked. It can say true when nothing that matters changed
// (a status row, a job, another database on the same server), never false
// after a change: sums of the calls kept aside stay right while every
// connection that reads them says false.
bool ReadStoreChanged(Store& store, bool& changed, std::string& error);
// The largest call id (0 for a store without calls): how wide a listing's
// id column must be for every row it may show.
bool ReadLargestCallId(Store& store, int64_t& largest, std::string& error);

}  // namespace pbxhost
