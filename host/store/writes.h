// A write for the store as the write queue holds it, and what one
// transaction of such writes came to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/store/calls.h"
#include "host/store/jobs.h"
#include "host/store/messages.h"

namespace pbxhost {

enum class WriteKind { Call, Message, JobChange };

// One write for the store: the record of its kind is the one that counts.
struct PendingWrite {
    WriteKind kind = WriteKind::Message;
    int64_t sequence = 0;  // its number in the spool; 0: not in the spool
    CallRow call;
    MessageRow message;
    JobChange job;
};

// How far a transaction takes a spool: its name and the number of its last
// record now in the store. An empty name: the writes come from no spool.
struct SpoolProgress {
    std::string spool;
    int64_t written = 0;
};

// Why a transaction failed, as far as the write queue must tell them apart.
enum class StoreFailure {
    None,
    Busy,         // another program holds the store (a lock, a busy server): try again soon
    Unavailable,  // the store cannot be reached or written now (full, read-only, I/O, server away)
};

// What WriteBatch came to.
struct BatchOutcome {
    bool committed = false;
    StoreFailure failure = StoreFailure::None;
    std::string error;              // when not committed: why
    int64_t calls = 0;              // calls stored now
    int64_t callsStoredBefore = 0;  // calls left out: their identity was stored already
    int64_t dropped = 0;            // writes the store refuses for what they hold, left out of the commit
    std::string droppedError;       // why the first of them was refused
};

}  // namespace pbxhost
