// Everything pbxhost writes while the driver runs goes through one queue in
// front of SQLite, in the order it happened: calls, the driver's messages
// and the changes of a job's state.
//
// - A call or a job change is committed before its Queue function returns,
//   in one transaction with the messages queued before it; messages alone
//   wait at most `groupMs` for their commit (WriteDueWrites and
//   MillisecondsUntilDue let the host keep that while the link is quiet).
// - When SQLite fails (busy, locked, full, read-only, I/O error) nothing is
//   dropped and the host goes on: the queue says so once through `note`,
//   keeps what it could not write in memory (up to `memoryLimit` writes)
//   and appends it to the spool beside the database (spool_file.h), the
//   spool synced before a call or a job change is left there. It tries again
//   every `retryMs` and says so once more when the database works again;
//   then it writes everything in order, each write exactly once (the
//   database notes, in the same transaction, how far it has taken the
//   spool), and deletes the spool. Past the memory limit the spool alone
//   holds what comes; only when neither can take a write is it lost (said,
//   and counted in `lost`).
// - OpenWriteQueue first writes a spool left by an earlier run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/queue/spool_file.h"
#include "host/store/store.h"

namespace pbxhost {

// Says something about the store to the operator, once per change of state.
using WriteNote = void (*)(void* owner, const std::string& text);
// Milliseconds on a clock that only goes forward.
using MillisecondClock = int64_t (*)();
int64_t SteadyMilliseconds();

// Lone messages are committed together once this many wait, however young.
inline constexpr size_t kGroupLimit = 1000;

struct WriteQueue {
    // Set before OpenWriteQueue; the defaults are pbxhost's.
    size_t memoryLimit = 20000;
    int groupMs = 1000;
    int retryMs = 1000;
    int busyTimeoutMs = 5000;  // while the database works; a retry waits for nobody
    MillisecondClock now = SteadyMilliseconds;
    // The spool is the database file's name with this added: one per kind
    // of pbxhost on a database (record and command mode each have their own).
    std::string spoolSuffix = ".spool";
    WriteNote note = nullptr;
    void* noteOwner = nullptr;

    // What it came to; read by the host and the tests.
    bool failing = false;   // the last write to the database failed
    int64_t lost = 0;       // writes neither the database, memory nor the spool took
    std::string lastError;  // the database's last failure

    // Its own state.
    Store* store = nullptr;
    std::vector<PendingWrite> pending;  // the first `waiting` slots wait, oldest first; the rest keep their buffers
    size_t waiting = 0;
    size_t spooled = 0;          // the first `spooled` waiting writes are in the spool too
    PendingWrite overflow;       // the slot of a write the spool alone takes
    int64_t firstWaitingMs = 0;  // when the oldest waiting write came
    int64_t nextTryMs = 0;       // while failing: no try before this
    SpoolFile spool;
    int64_t spoolOffset = -1;      // where the writes only the spool holds start; -1: none
    int64_t spoolOnly = 0;         // how many of those there are
    bool spoolUnresolved = false;  // an earlier run's spool, not yet known how far it was written
    bool spoolFailing = false;
    std::string transactionError;
};

// Prepares the queue over an open `store`, its spool beside the database
// file (FILE + spoolSuffix), and writes a spool an earlier run left there.
// False only when that spool cannot be read (`error` says why); a database
// that fails while the spool is written is reported through `note` and the
// spool kept for later. A spool another pbxhost holds is left to it, and
// this queue keeps what waits in memory only (said through `note`).
bool OpenWriteQueue(WriteQueue& queue, Store& store, std::string& error);

// Queues one write; a call or a job change is committed (or, when the
// database fails, kept and synced to the spool) before they return.
void QueueCall(WriteQueue& queue, const CallRow& call);
void QueueMessage(WriteQueue& queue, const MessageRow& message);
void QueueJobChange(WriteQueue& queue, const JobChange& change);

// Writes what waits once its time has come (messages `groupMs` old, a
// retry after `retryMs`). True when nothing waits any more.
bool WriteDueWrites(WriteQueue& queue);
// How long until WriteDueWrites has something to do; -1 when nothing waits.
int MillisecondsUntilDue(const WriteQueue& queue);
// True when nothing waits and the database is not known to fail, so that a
// read of the job queue may go ahead. Tries the database when a retry is due.
bool StoreIsCurrent(WriteQueue& queue);
// A read of the database failed (or worked) outside the queue: counts as
// the queue's own failure (or recovery) for the notes and the retries.
void ReportStoreFailure(WriteQueue& queue, const std::string& error);
void ReportStoreWorks(WriteQueue& queue);

// The number of writes not yet in the database (in memory or the spool).
int64_t WritesWaiting(const WriteQueue& queue);

// Writes what waits, whatever its time, once; what is still not written is
// left synced in the spool for the next start. True when nothing is left
// and nothing was lost.
bool CloseWriteQueue(WriteQueue& queue);

}  // namespace pbxhost
