#include "host/queue/write_queue.h"

#include <malloc.h>

#include <algorithm>
#include <ctime>

namespace pbxhost {

namespace {

// Records of the spool written per transaction when it is read back.
constexpr size_t kSpoolBatch = 1000;

void Say(WriteQueue& queue, const std::string& text) {
    if (queue.note != nullptr) {
        queue.note(queue.noteOwner, text);
    }
}

// Writes `writes` in one transaction, together with how far the spool has
// been taken, so that a crash after the commit writes none of them again.
bool WriteInOneTransaction(WriteQueue& queue, const PendingWrite* writes, size_t count) {
    int64_t spooled = 0;
    for (size_t index = 0; index < count; ++index) {
        spooled = std::max(spooled, writes[index].sequence);
    }
    SpoolProgress progress;
    if (spooled > 0) {
        progress.spool = queue.spool.name;
        progress.written = spooled;
    }
    BatchOutcome outcome;
    if (!WriteBatch(*queue.store, writes, count, progress, outcome)) {
        queue.transactionError = outcome.error;
        return false;
    }
    if (outcome.dropped > 0) {
        queue.lost += outcome.dropped;
        Say(queue, outcome.droppedError + "; that write is dropped");
    }
    return true;
}

// Appends one write to the spool; false (said once) when the spool cannot take it.
bool Spool(WriteQueue& queue, PendingWrite& write) {
    std::string error;
    if (AppendToSpool(queue.spool, write, error)) {
        queue.spoolFailing = false;
        return true;
    }
    if (!queue.spoolFailing) {
        queue.spoolFailing = true;
        Say(queue,
            error + "; what waits is kept in memory only (up to " + std::to_string(queue.memoryLimit) + " writes)");
    }
    return false;
}

void SyncTheSpool(WriteQueue& queue) {
    std::string error;
    if (!SyncSpool(queue.spool, error) && !queue.spoolFailing) {
        queue.spoolFailing = true;
        Say(queue, error);
    }
}

bool NothingWaits(const WriteQueue& queue) {
    return queue.waiting == 0 && queue.spoolOffset < 0 && !queue.spoolUnresolved;
}

// The waiting writes the spool does not hold yet go there, in order, and are
// synced. The spool holds the first `spooled` of them, so that it keeps the
// writes' order; once it holds writes that memory has no room for, those
// come after every write in memory and nothing more from memory is added.
void SpoolWaiting(WriteQueue& queue) {
    while (queue.spoolOffset < 0 && !queue.spoolUnresolved && queue.spooled < queue.waiting &&
           Spool(queue, queue.pending[queue.spooled])) {
        ++queue.spooled;
    }
    SyncTheSpool(queue);
}

void Failed(WriteQueue& queue) {
    queue.lastError = queue.transactionError;
    queue.nextTryMs = queue.now() + queue.retryMs;
    if (!queue.failing) {
        queue.failing = true;
        Say(queue, queue.lastError + "; keeping calls and messages in memory and in " + queue.spool.path +
                       ", trying again every " + std::to_string(queue.retryMs) + " ms");
    }
    SpoolWaiting(queue);
}

void Recovered(WriteQueue& queue, int64_t written) {
    if (queue.failing) {
        queue.failing = false;
        Say(queue, "the database " + queue.store->name + " works again" +
                       (written > 0 ? "; " + std::to_string(written) + " waiting writes stored" : std::string()));
    }
}

// For a spool an earlier run left: how far the database took it, so that
// only the rest is written. False, failing, when the database cannot say.
bool FindWhereTheSpoolGoesOn(WriteQueue& queue) {
    int64_t written = 0;
    if (!ReadSpoolProgress(*queue.store, queue.spool.name, written, queue.transactionError)) {
        return false;
    }
    int64_t offset = 0, count = 0;
    if (!FindSpoolRecordsAfter(queue.spool, written, offset, count, queue.transactionError)) {
        return false;
    }
    queue.spoolOffset = count > 0 ? offset : -1;
    queue.spoolOnly = count;
    queue.spoolUnresolved = false;
    return true;
}

// Writes everything that waits, in order. True when nothing waits.
bool WriteEverything(WriteQueue& queue) {
    if (queue.spoolUnresolved && !FindWhereTheSpoolGoesOn(queue)) {
        Failed(queue);
        return false;
    }
    int64_t written = 0;
    if (queue.waiting > 0) {
        if (!WriteInOneTransaction(queue, queue.pending.data(), queue.waiting)) {
            Failed(queue);
            return false;
        }
        written += static_cast<int64_t>(queue.waiting);
        queue.waiting = 0;
        queue.spooled = 0;
    }
    while (queue.spoolOffset >= 0) {
        std::vector<PendingWrite> batch;
        int64_t offset = queue.spoolOffset;
        if (!ReadSpool(queue.spool, offset, kSpoolBatch, batch, queue.transactionError) ||
            !WriteInOneTransaction(queue, batch.data(), batch.size())) {
            Failed(queue);
            return false;
        }
        written += static_cast<int64_t>(batch.size());
        queue.spoolOnly = std::max<int64_t>(0, queue.spoolOnly - static_cast<int64_t>(batch.size()));
        queue.spoolOffset = offset < queue.spool.size ? offset : -1;
    }
    if (queue.spool.fd >= 0) {
        // Deleted before its progress is forgotten: a crash in between
        // leaves a note that names no spool, never a spool written again.
        const std::string name = queue.spool.name;
        RemoveSpool(queue.spool);
        std::string ignored;
        ForgetSpoolProgress(*queue.store, name, ignored);
    }
    // A failing store fills up to memoryLimit slots, each keeping its
    // buffers; once they are written, what grouping needs stays and the
    // rest goes back, to the system too (the C library keeps freed small
    // blocks otherwise), so a lock does not leave its memory behind.
    if (queue.pending.size() > kGroupLimit) {
        queue.pending.resize(kGroupLimit);
        queue.pending.shrink_to_fit();
        malloc_trim(0);
    }
    Recovered(queue, written);
    return true;
}

bool Due(const WriteQueue& queue) {
    if (queue.failing) {
        return queue.now() >= queue.nextTryMs;
    }
    return queue.spoolOffset >= 0 || queue.spoolUnresolved || queue.waiting >= kGroupLimit ||
           (queue.waiting > 0 && queue.now() - queue.firstWaitingMs >= queue.groupMs);
}

// The slot the next write is made in: the next one in memory, or, once
// memory is full or the spool holds earlier writes, the overflow slot,
// whose write goes to the spool alone.
PendingWrite& Admit(WriteQueue& queue, WriteKind kind, bool& inMemory) {
    inMemory = queue.spoolOffset < 0 && !queue.spoolUnresolved && queue.waiting < queue.memoryLimit;
    if (inMemory && queue.waiting == queue.pending.size()) {
        queue.pending.emplace_back();
    }
    PendingWrite& write = inMemory ? queue.pending[queue.waiting] : queue.overflow;
    write.kind = kind;
    write.sequence = 0;
    return write;
}

// Takes the write just made in its slot into the queue; `urgent`: a call or
// a job change, committed now or synced to the spool before this returns.
void Settle(WriteQueue& queue, PendingWrite& write, bool inMemory, bool urgent) {
    if (inMemory) {
        if (queue.waiting == 0) {
            queue.firstWaitingMs = queue.now();
        }
        ++queue.waiting;
        if (queue.failing) {
            SpoolWaiting(queue);
        }
    } else if (Spool(queue, write)) {
        if (queue.spoolOffset < 0 && !queue.spoolUnresolved) {
            queue.spoolOffset = queue.spool.size - static_cast<int64_t>(queue.spool.line.size());
        }
        ++queue.spoolOnly;
        if (urgent) {
            SyncTheSpool(queue);
        }
    } else {
        if (queue.lost++ == 0) {
            Say(queue, "memory holds " + std::to_string(queue.memoryLimit) +
                           " waiting writes and the spool takes no more: writes are being lost (the trace "
                           "file keeps the raw lines)");
        }
        return;
    }
    if ((urgent && !queue.failing) || Due(queue)) {
        WriteEverything(queue);
    }
}

}  // namespace

int64_t SteadyMilliseconds() {
    // The coarse clock is read without a hardware counter: cheap enough for
    // every byte the link brings, and to the millisecond that is needed.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool OpenWriteQueue(WriteQueue& queue, Store& store, std::string& error) {
    queue.store = &store;
    queue.waiting = 0;
    queue.spooled = 0;
    queue.failing = false;
    queue.spoolFailing = false;
    queue.lost = 0;
    queue.spoolOffset = -1;
    queue.spoolOnly = 0;
    queue.spoolUnresolved = false;
    const std::string path = StoreFileBase(store) + queue.spoolSuffix;
    queue.spool = SpoolFile{};
    if (!ReopenSpool(path, queue.spool, error)) {
        queue.spool.path = path;
        if (error.find("in use by another pbxhost") != std::string::npos) {
            queue.spool.broken = true;
            queue.spoolFailing = true;
            Say(queue, error + "; this one keeps what the database cannot take in memory only");
            error.clear();
        }
        return error.empty();
    }
    Say(queue, "writing " + path + ", left by an earlier run, into the database first");
    // Until the database says how far it took the spool, every write goes behind the spool's records.
    queue.spoolUnresolved = true;
    WriteEverything(queue);
    return true;
}

void QueueCall(WriteQueue& queue, const CallRow& call) {
    bool inMemory = false;
    PendingWrite& write = Admit(queue, WriteKind::Call, inMemory);
    write.call = call;
    Settle(queue, write, inMemory, true);
}

void QueueMessage(WriteQueue& queue, const MessageRow& message) {
    bool inMemory = false;
    PendingWrite& write = Admit(queue, WriteKind::Message, inMemory);
    write.message = message;
    Settle(queue, write, inMemory, false);
}

void QueueJobChange(WriteQueue& queue, const JobChange& change) {
    bool inMemory = false;
    PendingWrite& write = Admit(queue, WriteKind::JobChange, inMemory);
    write.job = change;
    Settle(queue, write, inMemory, true);
}

bool WriteDueWrites(WriteQueue& queue) {
    if (NothingWaits(queue)) {
        return true;
    }
    return Due(queue) ? WriteEverything(queue) : false;
}

int MillisecondsUntilDue(const WriteQueue& queue) {
    if (NothingWaits(queue)) {
        return -1;
    }
    const int64_t now = queue.now();
    int64_t due = queue.firstWaitingMs + queue.groupMs;
    if (queue.failing) {
        due = queue.nextTryMs;
    } else if (queue.spoolOffset >= 0 || queue.spoolUnresolved || queue.waiting >= kGroupLimit) {
        due = now;
    }
    return static_cast<int>(std::clamp<int64_t>(due - now, 0, 3600000));
}

bool StoreIsCurrent(WriteQueue& queue) {
    if (queue.failing && queue.now() < queue.nextTryMs) {
        return false;
    }
    return NothingWaits(queue) || WriteEverything(queue);
}

void ReportStoreFailure(WriteQueue& queue, const std::string& error) {
    queue.transactionError = error;
    Failed(queue);
}

void ReportStoreWorks(WriteQueue& queue) { Recovered(queue, 0); }

int64_t WritesWaiting(const WriteQueue& queue) { return static_cast<int64_t>(queue.waiting) + queue.spoolOnly; }

bool CloseWriteQueue(WriteQueue& queue) {
    if (queue.store == nullptr) {
        return true;
    }
    const bool written = NothingWaits(queue) || WriteEverything(queue);
    if (!written) {
        SpoolWaiting(queue);
        const int64_t unspooled = static_cast<int64_t>(queue.waiting - queue.spooled);
        queue.lost += unspooled;
        Say(queue, "the database still fails; what it could not take waits in " + queue.spool.path +
                       " and is written when pbxhost starts again" +
                       (unspooled > 0 ? " (" + std::to_string(unspooled) + " writes the spool could not take are lost)"
                                      : std::string()));
    } else if (queue.lost > 0) {
        Say(queue, std::to_string(queue.lost) + " writes were lost");
    }
    CloseSpool(queue.spool);
    queue.waiting = 0;
    queue.spooled = 0;
    queue.spoolOffset = -1;
    queue.spoolOnly = 0;
    queue.spoolUnresolved = false;
    queue.store = nullptr;
    return written && queue.lost == 0;
}

}  // namespace pbxhost
