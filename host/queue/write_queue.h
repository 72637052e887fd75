// Everything a host writes while the driver runs goes through one queue in
// front of the store, in the order it happened: calls, the driver's
// messages, the changes of a job's state, and the host's status row.
//
// The queue never holds up the link: the callbacks that hand a write over
// return once it is safe, and a thread of the queue's own, which owns the
// store's connection, stores it.
//
// - Safe from the process's death: every write is appended to the host's
//   spool (spool_file.h) before its Queue function returns, and the spool
//   is synced to the disk within `syncMs` of the append (grouped), so a
//   kill loses nothing handed over and a power loss at most the last
//   `syncMs`.
// - The writer stores what the spool holds in order, each write once, in
//   transactions of at most `batchLimit` writes, each noting how far it has
//   taken the spool; a transaction that fails is tried again every
//   `retryMs`, so a store that is locked, busy, full, away or failing holds
//   up nothing but itself. The queue says once that the store fails and
//   once that it works again. A spool all of whose records are stored is
//   emptied, and deleted when the queue closes.
// - The spool's writes wait in memory too, up to `cacheLimit` of them, so
//   the writer need not read them back; past that it reads them from the
//   spool. When the spool itself cannot take a write (a full disk), writes
//   wait in memory alone, up to `memoryLimit`; past that they are lost,
//   counted and said. Once the store takes them, the spool is used again.
// - A spool left by an earlier run (a crash, a store that failed at the
//   end) is stored first, from where the store says it got to.
//
// One spool per host: its name says the host's mode, exchange and link
// (SpoolPathFor), and it is locked while a queue has it, so a second host
// of the same mode, exchange and link is refused at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/log/log_priority.h"
#include "host/store/status.h"
#include "host/store/store.h"

namespace pbxhost {

// Says something about the store to the operator, once per change of
// state, at its priority: a fault that loses nothing at warning, lost or
// dropped writes and a spool that fails at error, the store working again
// at notice. May be called from the queue's own thread.
using WriteNote = void (*)(void* owner, LogPriority priority, const std::string& text);
// Milliseconds on a clock that only goes forward.
using MillisecondClock = int64_t (*)();
int64_t SteadyMilliseconds();

struct WriteQueueSettings {
    std::string spoolPath;  // the host's own spool (SpoolPathFor)
    // The spool pbxhost 0.9 kept for every host of a mode; one left there is
    // taken over as this host's when it has none of its own yet.
    std::string legacySpoolPath;
    size_t cacheLimit = 1024;    // spooled writes also kept in memory
    size_t memoryLimit = 20000;  // writes kept in memory alone while the spool cannot take them
    size_t batchLimit = 256;     // writes per transaction
    int retryMs = 1000;          // pause after a failed transaction
    int busyNoteMs = 5000;       // a store busy this long is said to fail
    int syncMs = 100;            // longest wait of an appended write for its sync
    int groupMs = 20;            // how long the writer lets writes gather before a transaction
    WriteNote note = nullptr;
    void* noteOwner = nullptr;
    // Asked while an earlier run's spool is looked through at the opening
    // (a large one takes a while): true ends the look early, and then no
    // last call left in the spool is known (LastCallLeftInSpool). Asked
    // too while the queue closes: a stop that comes then leaves the close
    // half a second, whatever deadline it was given.
    bool (*stopAsked)() = nullptr;
};

// The spool of a host of `mode` ("record", "command") for `exchange` on
// `link`, beside the store's files (StoreFileBase): FILE.MODE.EXCHANGE.LINK.spool,
// the link's text with every character but letters, digits, '.', '-' and
// '_' written as '_'.
std::string SpoolPathFor(const Store& store, const std::string& mode, const std::string& exchange,
                         const std::string& link);

struct WriteQueue;

enum class QueueOpening {
    Opened,
    SpoolHeld,   // another pbxhost holds the spool: a host of the same mode, exchange and link runs
    SpoolFails,  // the spool can neither be read nor made (error says why)
};

// Takes `store` (open; the queue's thread uses it alone from now on, and
// closes it when the queue closes) and the host's spool, and starts the
// writer, which first stores what an earlier run left in the spool.
QueueOpening OpenWriteQueue(const WriteQueueSettings& settings, Store& store, WriteQueue*& queue, std::string& error);

// Hands one write over; safe from the process's death when they return.
void QueueCall(WriteQueue& queue, const CallRow& call);
void QueueMessage(WriteQueue& queue, const MessageRow& message);
void QueueJobChange(WriteQueue& queue, const JobChange& change);
// The host's status row: written by the queue's thread with the next
// transaction, or within a few seconds when nothing else is written; the
// queue fills in its own depths.
void QueueLinkStatus(WriteQueue& queue, const LinkStatusRow& status);

// The last call with a place in the trace files that an earlier run left
// in the spool when the queue opened; false when it left none, or when a
// stop cut the look for it short.
bool LastCallLeftInSpool(WriteQueue& queue, CallRow& call);

struct WriteQueueState {
    int64_t inMemory = 0;  // handed over, not yet stored, waiting in memory (alone or besides the spool)
    int64_t inSpool = 0;   // handed over, not yet stored, in the spool
    int64_t lost = 0;      // writes neither the store, the spool nor memory took
    bool failing = false;  // the store failed at the last try
    std::string lastError;
};
WriteQueueState ReadWriteQueueState(WriteQueue& queue);
// True when every write handed over is stored and the store works, so that
// a read of the job queue may go ahead.
bool EverythingStored(WriteQueue& queue);
// Waits until everything handed over is stored or `timeoutMs` pass; true
// when it is. For the tests and the end of an import.
bool WaitUntilStored(WriteQueue& queue, int timeoutMs);

struct QueueClosing {
    int64_t leftInSpool = 0;  // kept for the next start
    int64_t lost = 0;
};
// Stops the writer after it has stored what it could within `deadlineMs`
// (or once the store has failed for a second of retries), keeps the rest in
// the spool (synced), closes the store and frees the queue. Says what is
// left and what was lost.
QueueClosing CloseWriteQueue(WriteQueue* queue, int deadlineMs);

}  // namespace pbxhost
