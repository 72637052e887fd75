// The store's interface over its backends: the location chooses the
// backend, and every operation is the open store's backend's.
#include "host/store/store.h"

#include <cctype>

#include "host/store/store_backend.h"
#include "host/text/wiped_text.h"

namespace pbxhost {

namespace {

// The words a libpq keyword string may start with; a file name that looks
// like one is written with a directory ("./host=x.db").
constexpr const char* kServerKeywords[] = {"host",
                                           "hostaddr",
                                           "port",
                                           "dbname",
                                           "user",
                                           "password",
                                           "service",
                                           "sslmode",
                                           "passfile",
                                           "options",
                                           "application_name",
                                           "connect_timeout",
                                           "target_session_attrs"};

// Takes the text before the first '=', trims white space on both sides and compares it whole and
// case-sensitively with the keywords. " host = db1 port=5432" gives the key "host" and matches;
// "./host=x.db" gives "./host" and does not, so it stays a file name.
bool StartsWithKeyword(const std::string& text) {
    size_t start = 0;
    // The cast matters for bytes above 127, as in UTF-8 paths: isspace is undefined for a negative
    // char.
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) {
        ++start;
    }
    const size_t equals = text.find('=', start);
    if (equals == std::string::npos) {
        return false;
    }
    // The search for '=' began at start, so the length cannot wrap below zero. A text that begins
    // with '=' gives an empty key, which matches no keyword.
    std::string key = text.substr(start, equals - start);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())) != 0) {
        key.pop_back();
    }
    for (const char* keyword : kServerKeywords) {
        if (key == keyword) {
            return true;
        }
    }
    return false;
}

// SQLite is the fallback: whatever is not recognised as a server location, the empty text
// included, goes to it as a path.
const StoreBackend& BackendFor(const std::string& database) {
    return IsServerLocation(database) ? kPostgresBackend : kSqliteBackend;
}

// The guard of the operations below: true means stop, with `error` filled in. On an open store it
// leaves `error` alone. The callers put it on the left of &&, so that store.backend is never
// followed while it is null.
bool NotOpen(const Store& store, std::string& error) {
    if (store.backend != nullptr) {
        return false;
    }
    error = "the store is not open";
    return true;
}

}  // namespace

bool IsServerLocation(const std::string& database) {
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0 ||
           StartsWithKeyword(database);
}

StoreOpened OpenStore(StoreLocation& location, StoreOpening opening, Store& store, std::string& error) {
    // Whatever the Store held is closed first, so a Store can be opened again without leaking its
    // connection. The old connection is gone even when the new opening fails.
    CloseStore(store);
    const StoreOpened opened = BackendFor(location.database).open(location, opening, store, error);
    // Reached whatever result open returned. A caller that tries again with the same StoreLocation
    // has to fill in the password anew.
    WipeText(location.password);
    return opened;
}

bool OpenStore(const std::string& path, Store& store, std::string& error) {
    StoreLocation location;
    location.database = path;
    // Missing, OlderSchema, Refused and the other results all become false here; a caller that
    // must tell them apart uses the overload that takes a StoreLocation.
    return OpenStore(location, StoreOpening::Migrate, store, error) == StoreOpened::Opened;
}

bool OpenStoreForReading(const std::string& path, Store& store, std::string& error) {
    StoreLocation location;
    location.database = path;
    return OpenStore(location, StoreOpening::Read, store, error) == StoreOpened::Opened;
}

// The backend closes while the Store still holds its connection; only then are the pointers
// cleared. With backend null the Store counts as closed, so a second call does nothing more. The
// name and the exchange are not cleared here.
void CloseStore(Store& store) {
    if (store.backend != nullptr) {
        store.backend->close(store);
    }
    store.backend = nullptr;
    store.connection = nullptr;
}

void CloseStoreDiscardingIfUnused(Store& store) {
    if (store.backend != nullptr) {
        store.backend->closeAndDiscardIfUnused(store);
    }
    // Cleared whether or not the backend discarded the store, so a CloseStore that follows has
    // nothing left to close.
    store.backend = nullptr;
    store.connection = nullptr;
}

bool StoreIsOpen(const Store& store) { return store.backend != nullptr; }

// On a closed store the limit is dropped, not remembered, so this has to be called after
// OpenStore.
void SetStoreWaitLimit(Store& store, int milliseconds) {
    if (store.backend != nullptr) {
        store.backend->setWaitLimit(store, milliseconds);
    }
}

std::string StoreFileBase(const Store& store) {
    return store.backend != nullptr ? store.backend->fileBase(store) : store.name;
}

bool WriteBatch(Store& store, const PendingWrite* writes, size_t count, const SpoolProgress& progress,
                BatchOutcome& outcome) {
    // A closed store is reported through `outcome` as well as the result, because callers read the
    // failure kind there. The other fields of `outcome` are left as they came in.
    if (NotOpen(store, outcome.error)) {
        outcome.committed = false;
        outcome.failure = StoreFailure::Unavailable;
        return false;
    }
    return store.backend->writeBatch(store, writes, count, progress, outcome);
}

bool ReadSpoolProgress(Store& store, const std::string& spool, int64_t& written, std::string& error) {
    return !NotOpen(store, error) && store.backend->readSpoolProgress(store, spool, written, error);
}

bool ForgetSpoolProgress(Store& store, const std::string& spool, std::string& error) {
    return !NotOpen(store, error) && store.backend->forgetSpoolProgress(store, spool, error);
}

bool WriteLinkStatus(Store& store, const LinkStatusRow& status, std::string& error) {
    return !NotOpen(store, error) && store.backend->writeLinkStatus(store, status, error);
}

bool ForEachLinkStatus(Store& store, const LinkStatusVisitor& visit, std::string& error) {
    return !NotOpen(store, error) && store.backend->forEachLinkStatus(store, visit, error);
}

bool FindLastTracedCall(Store& store, const std::string& sinceDate, CallRow& call, bool& found, std::string& error) {
    // Set before the guard, so that `found` is false on a closed store too and not left over from
    // an earlier call.
    found = false;
    return !NotOpen(store, error) && store.backend->findLastTracedCall(store, sinceDate, call, found, error);
}

bool WriteAlerts(Store& store, const std::vector<AlertRow>& alerts, std::string& error) {
    return !NotOpen(store, error) && store.backend->writeAlerts(store, alerts, error);
}

bool ForEachAlert(Store& store, const AlertFilter& filter, const AlertVisitor& visit, std::string& error) {
    return !NotOpen(store, error) && store.backend->forEachAlert(store, filter, visit, error);
}

bool ForEachCall(Store& store, const CallFilter& filter, const CallVisitor& visit, std::string& error) {
    return !NotOpen(store, error) && store.backend->forEachCall(store, filter, visit, error);
}

bool ForEachJob(Store& store, const JobVisitor& visit, std::string& error) {
    return !NotOpen(store, error) && store.backend->forEachJob(store, visit, error);
}

bool CallsOfSeveralExchanges(Store& store, const CallFilter& filter, bool& several, std::string& error) {
    several = false;
    return !NotOpen(store, error) && store.backend->callsOfSeveralExchanges(store, filter, several, error);
}

bool JobsOfSeveralExchanges(Store& store, bool& several, std::string& error) {
    several = false;
    return !NotOpen(store, error) && store.backend->jobsOfSeveralExchanges(store, several, error);
}

bool ForEachQueriedCall(Store& store, const CallQuery& query, const CallVisitor& visit, std::string& error) {
    return !NotOpen(store, error) && store.backend->forEachQueriedCall(store, query, visit, error);
}

bool ReadCallPage(Store& store, const CallQuery& query, CallPage& page, std::string& error) {
    page = CallPage{};
    CallQuery oneMore = query;
    // Asks for one call more than the page holds, to learn whether more lie beyond without a
    // second query. A limit of 50 reads up to 51; a limit of 0 or less counts as 1 and reads up to
    // 2.
    oneMore.limit = (query.limit < 1 ? 1 : query.limit) + 1;
    const bool read = ForEachQueriedCall(
        store, oneMore,
        [&page](const CallRow& call) {
            page.calls.push_back(call);
            // Always goes on, since the query's own limit ends the reading.
            return true;
        },
        error);
    // The call past the page's end lies at its start when it was read back.
    if (read && static_cast<int64_t>(page.calls.size()) == oneMore.limit) {
        page.more = true;
        // With limit 2 and the calls A, B, C read, paging back drops A and keeps B and C;
        // otherwise C is dropped. A query with both ids set counts as forward.
        const bool back = query.beforeId > 0 && query.afterId == 0;
        page.calls.erase(back ? page.calls.begin() : page.calls.end() - 1);
    }
    return read;
}

bool ForEachRecentJob(Store& store, int64_t beforeId, int64_t limit, const JobVisitor& visit, std::string& error) {
    return !NotOpen(store, error) && store.backend->forEachRecentJob(store, beforeId, limit, visit, error);
}

bool ReadJob(Store& store, int64_t id, JobRow& job, bool& found, std::string& error) {
    found = false;
    return !NotOpen(store, error) && store.backend->readJob(store, id, job, found, error);
}

bool ReadStoreCounts(Store& store, StoreCounts& counts, std::string& error) {
    counts = StoreCounts{};
    return !NotOpen(store, error) && store.backend->readStoreCounts(store, counts, error);
}

bool ReadStoreChanged(Store& store, bool& changed, std::string& error) {
    // Starts as true, so that a closed store makes the caller read afresh rather than rely on sums
    // it kept.
    changed = true;
    return !NotOpen(store, error) && store.backend->readStoreChanged(store, changed, error);
}

bool ReadLargestCallId(Store& store, int64_t& largest, std::string& error) {
    largest = 0;
    return !NotOpen(store, error) && store.backend->readLargestCallId(store, largest, error);
}

bool QueueJob(Store& store, const std::string& command, const std::string& directory, const std::string& category,
              int64_t& id, std::string& error) {
    return !NotOpen(store, error) && store.backend->queueJob(store, command, directory, category, id, error);
}

JobTaking TakeOldestWaitingJob(Store& store, JobRow& job, std::string& error) {
    // The result is not a bool, so the guard is written out: Failed keeps a closed store apart
    // from the other outcomes, and `job` is untouched.
    if (NotOpen(store, error)) {
        return JobTaking::Failed;
    }
    return store.backend->takeOldestWaitingJob(store, job, error);
}

bool CountUnfinishedJobs(Store& store, int64_t& count, std::string& error) {
    return !NotOpen(store, error) && store.backend->countUnfinishedJobs(store, count, error);
}

namespace {

// Runs one write as a batch of its own, so single writes take the same path as queued ones.
// `inserted` is set only on success.
bool WriteAlone(Store& store, PendingWrite& write, std::string& error, bool* inserted = nullptr) {
    BatchOutcome outcome;
    if (!WriteBatch(store, &write, 1, SpoolProgress{}, outcome)) {
        error = outcome.error;
        return false;
    }
    // A batch can commit although its one write was left out, and WriteBatch then still returns
    // true. For a single write that is a failure, so it is turned into one here.
    if (outcome.dropped > 0) {
        error = outcome.droppedError;
        return false;
    }
    if (inserted != nullptr) {
        *inserted = outcome.calls == 1;
    }
    return true;
}

}  // namespace

bool InsertCall(Store& store, const CallRow& call, std::string& error, bool* inserted) {
    PendingWrite write;
    // The kind tells which member of PendingWrite holds the record, so the two must be set
    // together.
    write.kind = WriteKind::Call;
    write.call = call;
    return WriteAlone(store, write, error, inserted);
}

bool InsertMessage(Store& store, const MessageRow& message, std::string& error) {
    PendingWrite write;
    write.kind = WriteKind::Message;
    write.message = message;
    return WriteAlone(store, write, error);
}

bool ApplyJobChange(Store& store, const JobChange& change, std::string& error) {
    PendingWrite write;
    write.kind = WriteKind::JobChange;
    write.job = change;
    return WriteAlone(store, write, error);
}

// Appends to `calls` without clearing it, and calls read before a failure stay in the list.
bool ListCalls(Store& store, const CallFilter& filter, std::vector<CallRow>& calls, std::string& error) {
    return ForEachCall(
        store, filter,
        [&calls](const CallRow& call) {
            calls.push_back(call);
            return true;
        },
        error);
}

// Appends like ListCalls, so a vector used twice holds the jobs of both readings.
bool ListJobs(Store& store, std::vector<JobRow>& jobs, std::string& error) {
    return ForEachJob(
        store,
        [&jobs](const JobRow& job) {
            jobs.push_back(job);
            return true;
        },
        error);
}

}  // namespace pbxhost
