// The spool: a file beside the database that keeps, in order, the writes the
// database could not take, so that they outlive pbxhost. One record a line,
// its fields separated by tabs (a tab, a line end or a backslash inside a
// field is escaped with a backslash); the first line gives the spool a name
// of its own, under which the database notes how far it has taken the
// spool's records (see write_queue.h), so none is written twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/store/writes.h"

namespace pbxhost {

struct SpoolFile {
    std::string path;
    std::string name;          // from its first line
    int fd = -1;               // open for appending; -1: not open
    int64_t size = 0;          // bytes of whole records (and the first line)
    int64_t headerSize = 0;    // bytes of the first line
    int64_t lastSequence = 0;  // the number of the last record appended
    bool unsynced = false;     // appended since the last sync
    bool broken = false;       // a cut-short record could not be taken off: no more appends
    std::string line;          // the record being written, its buffer kept
};

// Creates a new spool at spool.path (mode 0600), locked for this pbxhost;
// a spool there that no pbxhost holds is replaced. False with a message
// (`broken` set when another pbxhost holds it).
bool CreateSpool(SpoolFile& spool, std::string& error);
// Takes every record off a spool whose records the store holds all: its
// name, and so the store's note of how far it was written, and the
// numbering of its records go on.
bool EmptySpool(SpoolFile& spool, std::string& error);

// Appends `write`, giving it the next sequence number, and creates the file
// at spool.path first (mode 0600) when it is not open. False with a
// message; a record cut short by a full disk is taken off again, so the
// file keeps whole records only.
bool AppendToSpool(SpoolFile& spool, PendingWrite& write, std::string& error);
// Makes everything appended durable (fdatasync).
bool SyncSpool(SpoolFile& spool, std::string& error);

// Opens the spool an earlier run left at `path` for appending; a last
// record cut short by a crash is cut off. False when there is none (error
// empty) or it cannot be used (error says why: also when another pbxhost
// holds it). A spool is locked (flock) while a pbxhost has it open, and
// AppendToSpool never empties one another pbxhost holds.
bool ReopenSpool(const std::string& path, SpoolFile& spool, std::string& error);
// Where the first record numbered above `sequence` starts (`offset`) and how
// many records follow from there (`count`). False with a message.
bool FindSpoolRecordsAfter(const SpoolFile& spool, int64_t sequence, int64_t& offset, int64_t& count,
                           std::string& error);
// Reads up to `limit` records from byte `offset` on into `writes` (appended)
// and moves `offset` past them. False with a message.
bool ReadSpool(const SpoolFile& spool, int64_t& offset, size_t limit, std::vector<PendingWrite>& writes,
               std::string& error);

// Closes the file and keeps it for the next run (a spool left open keeps
// being appended to, even after a failed append, without starting anew).
void CloseSpool(SpoolFile& spool);
// Closes and deletes the file: the database holds all it kept.
void RemoveSpool(SpoolFile& spool);

}  // namespace pbxhost
