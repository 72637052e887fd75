#include "host/queue/write_queue.h"

#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "host/queue/spool_file.h"
#include "host/queue/write_ring.h"

namespace pbxhost {

namespace {

// A spool whose every record is stored is emptied once it is this large,
// so that it never grows past a little while the store keeps up.
constexpr int64_t kEmptySpoolAtBytes = int64_t{1} << 20;
// How often the status row is written when nothing changes.
constexpr int kStatusEveryMs = 5000;
// How long one store operation of the writer may wait for another
// program's lock: short, so that a stop is seen within a second in every
// state; a longer lock is waited out by trying again.
constexpr int kWriterWaitLimitMs = 100;
// While the queue closes, a failed transaction is tried again this soon,
// for at most this long.
constexpr int kClosingRetryMs = 20;
constexpr int kGiveUpClosingMs = 1000;
// A stop that comes while a close waits (the long wait at the end of a
// link that ends) leaves it this long, looked for this often.
constexpr int64_t kClosingAfterAStopMs = 500;
constexpr int64_t kLookForAStopMs = 50;

}  // namespace

// What the writer does, as the queue's invariants (CheckInvariants) know it.
enum class WriterState {
    Writing,  // the store took the last transaction
    Failing,  // the store refused it: writes gather in the spool (or memory) and are tried again
};

struct WriteQueue {
    WriteQueueSettings settings;
    Store store;

    std::mutex mutex;
    std::condition_variable wakeWriter;
    std::condition_variable wakeSyncer;
    std::condition_variable progressMade;
    std::thread writer;
    std::thread syncer;

    // Everything below is guarded by `mutex`.
    SpoolFile spool;
    // The writes not yet stored, oldest first, in three stretches: those in
    // the spool and in `cache`; then those in the spool alone, from
    // `fileFrom` on (while `fileBacklog`); then those in `memoryOnly`,
    // which the spool could not take.
    WriteRing cache;
    WriteRing memoryOnly;
    PendingWrite scratch;  // the write being handed over, its buffers kept
    LinkStatusRow status;  // the status row waiting to be written
    std::string lastError;
    int64_t fileFrom = 0;  // the spool offset of the first write not in the cache
    int64_t fileBacklogCount = 0;
    int64_t storedSequence = 0;
    int64_t lost = 0;
    int64_t failingSinceMs = 0;
    int64_t unsyncedFromMs = -1;  // when the first append since the last sync came; -1: none
    int64_t statusWrittenMs = -1;
    size_t inFlight = 0;  // writes taken into the writer's transaction, not yet counted as stored
    WriterState state = WriterState::Writing;
    bool stopping = false;
    bool closing = false;  // CloseWriteQueue waits: failed transactions are tried again at once
    bool fileBacklog = false;
    bool fileFromKnown = true;  // false until an earlier run's spool is resolved
    bool spoolFailing = false;
    bool lostSaid = false;
    bool failureSaid = false;
    bool statusWaiting = false;
    bool callLeftInSpool = false;
    CallRow lastCallLeftInSpool;  // of the earlier run's records
};

namespace {

void Say(WriteQueue& queue, LogPriority priority, const std::string& text) {
    if (queue.settings.note != nullptr) {
        queue.settings.note(queue.settings.noteOwner, priority, text);
    }
}

// The queue's invariants, checked in debug builds at every change.
void CheckInvariants(const WriteQueue& queue) {
    assert(queue.cache.size() <= std::max(queue.settings.cacheLimit, queue.settings.batchLimit));
    assert(queue.memoryOnly.size() <= queue.settings.memoryLimit);
    // Writes in memory alone come after every spooled write, so the spool
    // takes none while they wait.
    assert(queue.memoryOnly.empty() || queue.spoolFailing || queue.stopping);
    assert(queue.fileBacklog || queue.fileBacklogCount == 0);
    assert(queue.fileFromKnown || queue.fileBacklog);
    assert(queue.state == WriterState::Failing || !queue.failureSaid);
    (void)queue;
}

bool NothingWaits(const WriteQueue& queue) {
    return queue.cache.empty() && !queue.fileBacklog && queue.memoryOnly.empty() && queue.inFlight == 0;
}

void NoteLost(WriteQueue& queue) {
    ++queue.lost;
    if (!queue.lostSaid) {
        queue.lostSaid = true;
        Say(queue, LogPriority::Error,
            "memory holds " + std::to_string(queue.settings.memoryLimit) +
                " waiting writes and the spool takes no more: writes are being lost (the trace file keeps the raw "
                "lines)");
    }
}

// Keeps `write` in memory alone, after every write the spool holds.
void KeepInMemory(WriteQueue& queue, const PendingWrite& write) {
    if (queue.memoryOnly.size() >= queue.settings.memoryLimit) {
        NoteLost(queue);
        return;
    }
    PendingWrite& kept = queue.memoryOnly.PushSlot();
    kept = write;
    kept.sequence = 0;
}

// Hands the write `fill` makes to the spool and to the writer: in the
// spool and the cache, in the spool alone, or (when the spool cannot take
// it, or writes wait in memory alone already) in memory alone.
template <typename Fill>
void Hand(WriteQueue& queue, WriteKind kind, Fill fill) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    PendingWrite& write = queue.scratch;
    write.kind = kind;
    write.sequence = 0;
    fill(write);
    if (queue.spoolFailing || !queue.memoryOnly.empty()) {
        KeepInMemory(queue, write);
    } else {
        const int64_t offset = queue.spool.size;
        std::string error;
        if (AppendToSpool(queue.spool, write, error)) {
            if (queue.unsyncedFromMs < 0) {
                queue.unsyncedFromMs = SteadyMilliseconds();
                queue.wakeSyncer.notify_one();
            }
            if (!queue.fileBacklog && queue.cache.size() < queue.settings.cacheLimit) {
                queue.cache.PushSlot() = write;
            } else {
                if (!queue.fileBacklog) {
                    queue.fileBacklog = true;
                    queue.fileFrom = offset;
                }
                if (queue.fileFromKnown) {
                    ++queue.fileBacklogCount;
                }
            }
        } else {
            // The spool cannot take it (a full disk): from now on memory
            // alone keeps what comes, until the store has taken it all.
            queue.spoolFailing = true;
            Say(queue, LogPriority::Error,
                error + "; what waits is kept in memory only (up to " + std::to_string(queue.settings.memoryLimit) +
                    " writes) until the database takes it");
            KeepInMemory(queue, write);
        }
    }
    CheckInvariants(queue);
    queue.wakeWriter.notify_one();
}

// What the writer reads the spool through without the lock: the open
// file as far as its whole records go now; appends meanwhile lie past it.
SpoolFile ReadingView(const SpoolFile& spool) {
    SpoolFile view;
    view.path = spool.path;
    view.name = spool.name;
    view.format = spool.format;
    view.fd = spool.fd;
    view.size = spool.size;
    view.firstRecord = spool.firstRecord;
    return view;
}

// A damaged record found while reading back: what came before it is
// stored; it and the rest are moved aside for the operator, and the spool
// goes on. The writes of this run among them are counted as lost.
void MoveDamageAside(WriteQueue& queue, int64_t offset, const std::string& damage) {
    std::string movedTo, error;
    const int64_t among = queue.fileBacklogCount;
    if (!MoveSpoolRestAside(queue.spool, offset, movedTo, error)) {
        Say(queue, LogPriority::Error, "the spool " + queue.spool.path + ": " + damage + "; " + error);
        return;
    }
    queue.fileBacklog = false;
    queue.fileBacklogCount = 0;
    queue.lost += among;
    Say(queue, among > 0 ? LogPriority::Error : LogPriority::Warning,
        "the spool " + queue.spool.path + ": " + damage + "; it and what followed it were moved to " + movedTo +
            ", kept for the operator" +
            (among > 0 ? " (" + std::to_string(among) + " writes of this run among them are lost)" : std::string()));
}

// The next stretch of writes for one transaction, copied into `batch`
// (whose slots keep their buffers); false when nothing waits. Read back
// from the spool, the stretch ends before a damaged record: `damagedAt`
// (else -1) says where, `damage` what is wrong with it.
bool TakeBatch(WriteQueue& queue, std::unique_lock<std::mutex>& lock, std::vector<PendingWrite>& batch, size_t& taken,
               int64_t& fileNext, bool& fromFile, bool& fromMemory, int64_t& damagedAt, std::string& damage,
               std::string& error) {
    const size_t limit = queue.settings.batchLimit;
    taken = 0;
    damagedAt = -1;
    fromFile = false;
    fromMemory = false;
    auto copy = [&](const WriteRing& ring) {
        const size_t count = std::min(ring.size(), limit);
        if (batch.size() < count) {
            batch.resize(count);
        }
        for (size_t index = 0; index < count; ++index) {
            batch[index] = ring.At(index);
        }
        taken = count;
    };
    if (!queue.cache.empty()) {
        copy(queue.cache);
        return true;
    }
    if (queue.fileBacklog && queue.fileFromKnown) {
        // Read without the lock: the spool is only appended to meanwhile,
        // and what is appended while writes wait in it belongs to them.
        fileNext = queue.fileFrom;
        const SpoolFile reading = ReadingView(queue.spool);
        SpoolOutcome outcome;
        lock.unlock();
        // Straight into the batch's slots: the writer alone uses them.
        const bool readWell = ReadSpool(reading, fileNext, limit, batch, taken, outcome, error);
        lock.lock();
        if (!readWell) {
            taken = 0;
            return false;
        }
        damagedAt = outcome.stop == SpoolStop::Damaged ? outcome.offset : -1;
        damage = damagedAt >= 0 ? DescribeSpoolOutcome(outcome) : std::string();
        fromFile = true;
        return true;
    }
    if (!queue.memoryOnly.empty()) {
        copy(queue.memoryOnly);
        fromMemory = true;
        return true;
    }
    return false;
}

// After a transaction of `taken` writes was stored: they leave the queue.
void Stored(WriteQueue& queue, size_t taken, int64_t fileNext, bool fromFile, bool fromMemory, int64_t sequence) {
    if (fromFile) {
        queue.fileFrom = fileNext;
        queue.fileBacklogCount = std::max<int64_t>(0, queue.fileBacklogCount - static_cast<int64_t>(taken));
        if (queue.fileFrom >= queue.spool.size) {
            queue.fileBacklog = false;
            queue.fileBacklogCount = 0;
        }
    } else if (fromMemory) {
        queue.memoryOnly.PopFront(taken);
        if (queue.memoryOnly.empty()) {
            // Memory has given everything to the store: the spool is tried again.
            queue.spoolFailing = false;
            queue.lostSaid = false;
            queue.memoryOnly.Shrink(64);
            malloc_trim(0);
        }
    } else {
        queue.cache.PopFront(taken);
    }
    queue.storedSequence = std::max(queue.storedSequence, sequence);
    // Every record of the spool stored: its records can go, its name stays.
    if (NothingWaits(queue) && queue.storedSequence == queue.spool.lastSequence &&
        queue.spool.size >= kEmptySpoolAtBytes && queue.unsyncedFromMs < 0) {
        std::string ignored;
        EmptySpool(queue.spool, ignored);
    }
}

void Recovered(WriteQueue& queue) {
    if (queue.state == WriterState::Failing) {
        if (queue.failureSaid) {
            const int64_t waiting = static_cast<int64_t>(queue.cache.size() + queue.memoryOnly.size()) +
                                    (queue.fileBacklog ? queue.fileBacklogCount : 0);
            Say(queue, LogPriority::Notice,
                "the database " + queue.store.name + " works again" +
                    (waiting > 0 ? "; the " + std::to_string(waiting) + " writes that wait are being stored"
                                 : std::string()));
        }
        queue.state = WriterState::Writing;
        queue.failureSaid = false;
    }
}

void Failed(WriteQueue& queue, const BatchOutcome& outcome, int64_t nowMs) {
    queue.lastError = outcome.error;
    if (queue.state != WriterState::Failing) {
        queue.state = WriterState::Failing;
        queue.failingSinceMs = nowMs;
    }
    // A busy store is said to fail once it has been busy for a while; any
    // other failure at once.
    const bool sayNow =
        outcome.failure != StoreFailure::Busy || nowMs - queue.failingSinceMs >= queue.settings.busyNoteMs;
    if (!queue.failureSaid && sayNow) {
        queue.failureSaid = true;
        Say(queue, LogPriority::Warning,
            outcome.error + "; keeping calls and messages in " + queue.spool.path + " and trying again every " +
                std::to_string(queue.settings.retryMs) + " ms");
    }
}

// The spool left by an earlier run: where the store's note of it says
// the records not yet stored begin. False when the store cannot say.
bool ResolveEarlierSpool(WriteQueue& queue, std::unique_lock<std::mutex>& lock, BatchOutcome& outcome) {
    const std::string name = queue.spool.name;
    lock.unlock();
    int64_t written = 0;
    std::string error;
    const bool read = ReadSpoolProgress(queue.store, name, written, error);
    lock.lock();
    if (!read) {
        outcome.error = error;
        outcome.failure = StoreFailure::Unavailable;
        return false;
    }
    int64_t offset = 0, count = 0;
    const SpoolFile reading = ReadingView(queue.spool);
    lock.unlock();
    const bool found = FindSpoolRecordsAfter(reading, written, offset, count, error);
    lock.lock();
    if (!found) {
        outcome.error = error;
        outcome.failure = StoreFailure::Unavailable;
        return false;
    }
    queue.storedSequence = written;
    queue.fileFromKnown = true;
    queue.fileFrom = offset;
    queue.fileBacklogCount = count;
    queue.fileBacklog = queue.fileFrom < queue.spool.size;
    if (!queue.fileBacklog) {
        queue.fileBacklogCount = 0;
    }
    return true;
}

// Writes the status row when it changed or is due; true when it did (the
// lock was let go meanwhile).
bool WriteStatusIfDue(WriteQueue& queue, std::unique_lock<std::mutex>& lock, int64_t nowMs) {
    if (!queue.statusWaiting && (queue.statusWrittenMs < 0 || nowMs - queue.statusWrittenMs < kStatusEveryMs)) {
        return false;
    }
    if (queue.status.exchange.empty()) {
        queue.statusWaiting = false;
        return false;  // no host has said who it is
    }
    LinkStatusRow status = queue.status;
    status.queueDepth = static_cast<int64_t>(queue.cache.size() + queue.memoryOnly.size());
    status.spoolDepth = queue.fileBacklogCount + static_cast<int64_t>(queue.cache.size());
    if (status.lastError.empty() && queue.state == WriterState::Failing) {
        status.lastError = queue.lastError;
    }
    queue.statusWaiting = false;
    queue.statusWrittenMs = nowMs;
    lock.unlock();
    std::string ignored;
    WriteLinkStatus(queue.store, status, ignored);
    lock.lock();
    return true;
}

// The writer: stores what waits, one transaction at a time, until the
// queue closes.
void RunWriter(WriteQueue& queue) {
    std::vector<PendingWrite> batch;
    std::unique_lock<std::mutex> lock(queue.mutex);
    int64_t retryAtMs = 0;
    for (;;) {
        const int64_t nowMs = SteadyMilliseconds();
        if (queue.stopping) {
            return;
        }
        if (queue.closing && retryAtMs > nowMs + kClosingRetryMs) {
            retryAtMs = nowMs + kClosingRetryMs;
        }
        const bool waitsRetry = queue.state == WriterState::Failing && nowMs < retryAtMs;
        const bool work = !waitsRetry && (!NothingWaits(queue) || !queue.fileFromKnown);
        if (!work) {
            // Nothing to do may have come without a write (an earlier run's
            // spool that the store holds all of, or that was damaged from its
            // first line): whoever waits for progress looks again.
            queue.progressMade.notify_all();
            // The lock is let go while the status row is written: what came
            // meanwhile is looked at before any wait.
            if (WriteStatusIfDue(queue, lock, nowMs)) {
                continue;
            }
            if (waitsRetry) {
                queue.wakeWriter.wait_for(lock, std::chrono::milliseconds(retryAtMs - nowMs),
                                          [&queue] { return queue.stopping || queue.closing; });
            } else {
                queue.wakeWriter.wait_for(lock, std::chrono::milliseconds(kStatusEveryMs), [&queue] {
                    return queue.stopping || !NothingWaits(queue) || !queue.fileFromKnown || queue.statusWaiting;
                });
            }
            continue;
        }
        BatchOutcome outcome;
        if (!queue.fileFromKnown && !ResolveEarlierSpool(queue, lock, outcome)) {
            Failed(queue, outcome, nowMs);
            retryAtMs = nowMs + queue.settings.retryMs;
            continue;
        }
        // A moment for writes that come together to share a transaction.
        if (queue.state == WriterState::Writing && queue.settings.groupMs > 0 && !queue.closing &&
            queue.cache.size() < queue.settings.batchLimit && !queue.fileBacklog) {
            queue.wakeWriter.wait_for(lock, std::chrono::milliseconds(queue.settings.groupMs),
                                      [&queue] { return queue.stopping; });
            if (queue.stopping) {
                return;
            }
        }
        size_t taken = 0;
        int64_t fileNext = 0;
        int64_t damagedAt = -1;
        bool fromFile = false, fromMemory = false;
        std::string readError, damage;
        if (!TakeBatch(queue, lock, batch, taken, fileNext, fromFile, fromMemory, damagedAt, damage, readError)) {
            if (!readError.empty()) {
                outcome.error = readError;
                outcome.failure = StoreFailure::Unavailable;
                Failed(queue, outcome, nowMs);
                retryAtMs = nowMs + queue.settings.retryMs;
            }
            continue;
        }
        if (taken == 0 && damagedAt >= 0) {
            MoveDamageAside(queue, damagedAt, damage);
            continue;
        }
        int64_t sequence = 0;
        for (size_t index = 0; index < taken; ++index) {
            sequence = std::max(sequence, batch[index].sequence);
        }
        SpoolProgress progress;
        if (sequence > 0) {
            progress.spool = queue.spool.name;
            progress.written = sequence;
        }
        queue.inFlight = taken;
        lock.unlock();
        const bool written = WriteBatch(queue.store, batch.data(), taken, progress, outcome);
        lock.lock();
        queue.inFlight = 0;
        if (!written) {
            Failed(queue, outcome, SteadyMilliseconds());
            queue.progressMade.notify_all();
            retryAtMs = SteadyMilliseconds() + (queue.closing                           ? kClosingRetryMs
                                                : outcome.failure == StoreFailure::Busy ? kWriterWaitLimitMs
                                                                                        : queue.settings.retryMs);
            continue;
        }
        if (outcome.dropped > 0) {
            queue.lost += outcome.dropped;
            Say(queue, LogPriority::Error, outcome.droppedError + "; that write is dropped");
        }
        Stored(queue, taken, fileNext, fromFile, fromMemory, sequence);
        if (damagedAt >= 0) {
            MoveDamageAside(queue, damagedAt, damage);
        }
        Recovered(queue);
        CheckInvariants(queue);
        queue.progressMade.notify_all();
        WriteStatusIfDue(queue, lock, SteadyMilliseconds());
    }
}

// The syncer: makes every append durable soon after it, grouping the
// appends that come meanwhile, whatever the writer waits for.
void RunSyncer(WriteQueue& queue) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        queue.wakeSyncer.wait(lock, [&queue] { return queue.stopping || queue.unsyncedFromMs >= 0; });
        if (queue.unsyncedFromMs < 0) {
            return;  // stopping with nothing left to sync
        }
        // A few milliseconds for the appends that come together.
        const int64_t dueMs = queue.unsyncedFromMs + std::min(queue.settings.syncMs / 4, 20);
        queue.wakeSyncer.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, dueMs - SteadyMilliseconds())),
                                  [&queue] { return queue.stopping; });
        const int fd = queue.spool.fd;
        queue.unsyncedFromMs = -1;
        lock.unlock();
        if (fd >= 0) {
            fdatasync(fd);
        }
        lock.lock();
        if (queue.stopping && queue.unsyncedFromMs < 0) {
            return;
        }
    }
}

std::string FileNamePart(const std::string& text) {
    std::string part;
    for (const char character : text) {
        const bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                           (character >= '0' && character <= '9') || character == '.' || character == '-' ||
                           character == '_';
        part += plain ? character : '_';
    }
    return part;
}

}  // namespace

int64_t SteadyMilliseconds() {
    // The coarse clock is read without a hardware counter: cheap enough for
    // every write, and to the millisecond that is needed.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string SpoolPathFor(const Store& store, const std::string& mode, const std::string& exchange,
                         const std::string& link) {
    return StoreFileBase(store) + "." + mode + "." + FileNamePart(exchange) + "." + FileNamePart(link) + ".spool";
}

QueueOpening OpenWriteQueue(const WriteQueueSettings& settings, Store& store, WriteQueue*& queue, std::string& error) {
    auto made = std::make_unique<WriteQueue>();
    made->settings = settings;
    made->settings.cacheLimit = std::max<size_t>(1, settings.cacheLimit);
    made->settings.batchLimit = std::max<size_t>(1, settings.batchLimit);
    SpoolFile& spool = made->spool;
    SpoolOutcome outcome;
    if (!settings.legacySpoolPath.empty() && access(settings.spoolPath.c_str(), F_OK) != 0 &&
        access(settings.legacySpoolPath.c_str(), F_OK) == 0) {
        SpoolFile legacy;
        // Only when no pbxhost holds it; its records keep their name, and so the store's note of them.
        if (ReopenSpool(settings.legacySpoolPath, legacy, outcome, error)) {
            const bool moved = rename(settings.legacySpoolPath.c_str(), settings.spoolPath.c_str()) == 0;
            CloseSpool(legacy);
            if (moved) {
                Say(*made, LogPriority::Notice,
                    "taking over " + settings.legacySpoolPath + " as " + settings.spoolPath);
            }
        }
        error.clear();
    }
    if (ReopenSpool(settings.spoolPath, spool, outcome, error)) {
        if (outcome.stop == SpoolStop::CutShort) {
            Say(*made, LogPriority::Warning, "the spool " + settings.spoolPath + ": " + DescribeSpoolOutcome(outcome));
        } else if (outcome.stop == SpoolStop::Damaged) {
            std::string movedTo;
            if (!MoveSpoolRestAside(spool, outcome.offset, movedTo, error)) {
                CloseSpool(spool);
                return QueueOpening::SpoolFails;
            }
            Say(*made, LogPriority::Warning,
                "the spool " + settings.spoolPath + ": " + DescribeSpoolOutcome(outcome) +
                    "; it and what followed it were moved to " + movedTo + ", kept for the operator");
        }
        // The earlier run's last call, for a host that looks for calls
        // traced but not handed over past it.
        int64_t offset = spool.firstRecord;
        std::vector<PendingWrite> records;
        SpoolOutcome read;
        std::string readError;
        const auto stopped = [&settings] { return settings.stopAsked != nullptr && settings.stopAsked(); };
        while (!stopped() && ReadSpool(spool, offset, 1000, records, read, readError) && !records.empty()) {
            for (const PendingWrite& record : records) {
                if (record.kind == WriteKind::Call && !record.call.traceLine.empty()) {
                    made->lastCallLeftInSpool = record.call;
                    made->callLeftInSpool = true;
                }
            }
            records.clear();
            if (read.stop != SpoolStop::Limit) {
                break;
            }
        }
        if (stopped()) {
            made->callLeftInSpool = false;
        }
        // An earlier run's spool: stored first, once the store says how far it got.
        made->fileFromKnown = false;
        made->fileBacklog = true;
        Say(*made, LogPriority::Notice,
            "writing " + settings.spoolPath + ", left by an earlier run, into the database first");
    } else if (!error.empty()) {
        return error.find("in use by another pbxhost") != std::string::npos ? QueueOpening::SpoolHeld
                                                                            : QueueOpening::SpoolFails;
    } else {
        spool.path = settings.spoolPath;
        if (!CreateSpool(spool, error)) {
            return spool.broken ? QueueOpening::SpoolHeld : QueueOpening::SpoolFails;
        }
    }
    made->store = store;
    store = Store{};
    SetStoreWaitLimit(made->store, kWriterWaitLimitMs);
    WriteQueue& opened = *made;
    opened.writer = std::thread([&opened] { RunWriter(opened); });
    opened.syncer = std::thread([&opened] { RunSyncer(opened); });
    queue = made.release();
    return QueueOpening::Opened;
}

void QueueCall(WriteQueue& queue, const CallRow& call) {
    Hand(queue, WriteKind::Call, [&call](PendingWrite& write) { write.call = call; });
}

void QueueMessage(WriteQueue& queue, const MessageRow& message) {
    Hand(queue, WriteKind::Message, [&message](PendingWrite& write) { write.message = message; });
}

void QueueJobChange(WriteQueue& queue, const JobChange& change) {
    Hand(queue, WriteKind::JobChange, [&change](PendingWrite& write) { write.job = change; });
}

void QueueLinkStatus(WriteQueue& queue, const LinkStatusRow& status) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    const bool changed = status.linkUp != queue.status.linkUp || status.lastError != queue.status.lastError ||
                         queue.status.exchange.empty();
    queue.status = status;
    if (changed) {
        queue.statusWaiting = true;
        queue.wakeWriter.notify_one();
    }
}

bool LastCallLeftInSpool(WriteQueue& queue, CallRow& call) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.callLeftInSpool) {
        call = queue.lastCallLeftInSpool;
    }
    return queue.callLeftInSpool;
}

WriteQueueState ReadWriteQueueState(WriteQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    WriteQueueState state;
    state.inMemory = static_cast<int64_t>(queue.cache.size() + queue.memoryOnly.size());
    state.inSpool = queue.fileBacklogCount + static_cast<int64_t>(queue.cache.size());
    state.lost = queue.lost;
    state.failing = queue.state == WriterState::Failing;
    state.lastError = queue.lastError;
    return state;
}

bool EverythingStored(WriteQueue& queue) {
    std::lock_guard<std::mutex> lock(queue.mutex);
    return NothingWaits(queue) && queue.fileFromKnown && queue.state == WriterState::Writing;
}

bool WaitUntilStored(WriteQueue& queue, int timeoutMs) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    return queue.progressMade.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&queue] {
        return NothingWaits(queue) && queue.fileFromKnown && queue.state == WriterState::Writing;
    });
}

QueueClosing CloseWriteQueue(WriteQueue* queue, int deadlineMs) {
    QueueClosing closing;
    if (queue == nullptr) {
        return closing;
    }
    // What waits gets until the deadline to be stored, the writer trying
    // again at once after a failure; then it stops.
    {
        std::unique_lock<std::mutex> lock(queue->mutex);
        queue->closing = true;
        queue->wakeWriter.notify_all();
        // A store that fails on through a second of retries is left to the
        // next start: what waits is in the spool.
        const int64_t closingFromMs = SteadyMilliseconds();
        const int64_t deadlineAtMs = closingFromMs + std::max(0, deadlineMs);
        const auto stopAsked = [queue] { return queue->settings.stopAsked != nullptr && queue->settings.stopAsked(); };
        // A stop asked before the close is in the deadline the caller gave.
        const bool stoppedBefore = stopAsked();
        int64_t stopSeenAtMs = -1;
        const auto done = [queue, closingFromMs] {
            return (NothingWaits(*queue) && queue->fileFromKnown) ||
                   (queue->state == WriterState::Failing &&
                    SteadyMilliseconds() - std::max(closingFromMs, queue->failingSinceMs) >= kGiveUpClosingMs);
        };
        while (!done()) {
            const int64_t nowMs = SteadyMilliseconds();
            if (!stoppedBefore && stopSeenAtMs < 0 && stopAsked()) {
                stopSeenAtMs = nowMs;
            }
            const int64_t endAtMs =
                stopSeenAtMs < 0 ? deadlineAtMs : std::min(deadlineAtMs, stopSeenAtMs + kClosingAfterAStopMs);
            if (nowMs >= endAtMs) {
                break;
            }
            const int64_t waitMs = stoppedBefore ? endAtMs - nowMs : std::min(endAtMs - nowMs, kLookForAStopMs);
            queue->progressMade.wait_for(lock, std::chrono::milliseconds(waitMs));
        }
        queue->stopping = true;
        queue->wakeWriter.notify_all();
        queue->wakeSyncer.notify_all();
    }
    queue->writer.join();
    queue->syncer.join();
    std::string error;
    SyncSpool(queue->spool, error);
    // Writes in memory alone go to the spool now, if it takes them.
    while (!queue->memoryOnly.empty()) {
        PendingWrite write = queue->memoryOnly.At(0);
        queue->memoryOnly.PopFront(1);
        if (AppendToSpool(queue->spool, write, error)) {
            ++queue->fileBacklogCount;
            queue->fileBacklog = true;
        } else {
            ++queue->lost;
        }
    }
    SyncSpool(queue->spool, error);
    closing.lost = queue->lost;
    closing.leftInSpool = static_cast<int64_t>(queue->cache.size()) +
                          (queue->fileBacklog ? std::max<int64_t>(1, queue->fileBacklogCount) : 0);
    if (closing.leftInSpool == 0) {
        // The store holds everything: the spool goes, and then the store's note of it.
        const std::string name = queue->spool.name;
        RemoveSpool(queue->spool);
        ForgetSpoolProgress(queue->store, name, error);
    } else {
        Say(*queue, LogPriority::Warning,
            std::string(queue->state == WriterState::Failing ? "the database still fails"
                                                             : "the database has not taken everything yet") +
                "; what it could not take waits in " + queue->spool.path + " and is written when pbxhost starts again");
        CloseSpool(queue->spool);
    }
    if (closing.lost > 0) {
        Say(*queue, LogPriority::Error, std::to_string(closing.lost) + " writes were lost");
    }
    CloseStore(queue->store);
    delete queue;
    return closing;
}

}  // namespace pbxhost
