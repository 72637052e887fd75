// The spool: a file beside the database that keeps, in order, the writes the
// database could not take, so that they outlive pbxhost. One record a line
// (spool_record.h has the format: each line carries its length and
// checksum); the first line names the format and gives the spool a name of
// its own, under which the database notes how far it has taken the spool's
// records (see write_queue.h), so none is written twice.
//
// What is read is checked first. A record cut short at the end (a crash in
// the middle of an append) ends the spool: ReopenSpool takes it off and says
// so. A damaged record (wrong length or checksum, unknown kind or version, a
// field out of its form) is never turned into a write and never skipped:
// reading stops there, and MoveSpoolRestAside keeps it and everything after
// it in a file of its own for the operator, so that the spool goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/queue/spool_record.h"

namespace pbxhost {

struct SpoolFile {
    std::string path;
    std::string name;           // from its first line
    int format = kSpoolFormat;  // of the open file: format 1 only if it could not be rewritten (see ReopenSpool)
    int fd = -1;                // open for reading and appending; -1: not open
    int64_t size = 0;           // bytes of the first line and the good, whole records: reads end there
    int64_t lastSequence = 0;   // the highest number a record of this spool may have had
    int64_t damagedFrom = -1;   // where ReopenSpool found a damaged record; -1: none (see MoveSpoolRestAside)
    int64_t firstRecord = 0;    // where the records start, after the first line
    bool unsynced = false;      // appended since the last sync
    bool broken = false;        // a cut-short record could not be taken off: no more appends
    std::string line;           // the record being written, its buffer kept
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
// file keeps whole records only. A write with a field the spool could not
// read back (EncodeSpoolRecord) is not appended, nor is anything while the
// spool holds a damaged record or is in format 1.
bool AppendToSpool(SpoolFile& spool, PendingWrite& write, std::string& error);
// Makes everything appended durable (fdatasync).
bool SyncSpool(SpoolFile& spool, std::string& error);

// Opens the spool an earlier run left at `path` for appending, after
// reading all of it; `outcome` says how its records end:
// - End: all of them good.
// - CutShort: a last record cut short by a crash was cut off (a warning).
// - Damaged: the record at outcome.offset fails its checks; the spool is
//   open and its records before that offset can be read, but nothing is
//   appended until MoveSpoolRestAside has moved it and the rest aside
//   (a first line that is damaged, or not a spool's, is Damaged at 0).
// A spool of format 1 is rewritten in format 2 with the same name and
// numbers (unless it is damaged: it is then read as it is, and takes no
// more records). False when there is none (error empty) or it cannot be
// used (error says why: also when another pbxhost holds it). A spool is
// locked (flock) while a pbxhost has it open, and AppendToSpool never
// empties one another pbxhost holds.
bool ReopenSpool(const std::string& path, SpoolFile& spool, SpoolOutcome& outcome, std::string& error);
// Where the first record numbered above `sequence` starts (`offset`) and how
// many records follow from there (`count`). False with a message.
bool FindSpoolRecordsAfter(const SpoolFile& spool, int64_t sequence, int64_t& offset, int64_t& count,
                           std::string& error);
// Reads up to `limit` good records from byte `offset` on into `writes`
// (appended) and moves `offset` past them; `outcome` says where it stopped:
// Limit, End (offset is spool.size), or Damaged at outcome.offset (which
// `offset` is then at), when the file has changed since this pbxhost read
// or wrote it. Reads end at spool.size: a record being appended is not
// seen. False with a message when the file cannot be read.
bool ReadSpool(const SpoolFile& spool, int64_t& offset, size_t limit, std::vector<PendingWrite>& writes,
               SpoolOutcome& outcome, std::string& error);
// The same into writes[count] on, `count` moved past the records read: the
// slots already there are written over (keeping their texts' buffers), so
// a queue that reads batch after batch into one vector allocates nothing.
bool ReadSpool(const SpoolFile& spool, int64_t& offset, size_t limit, std::vector<PendingWrite>& writes, size_t& count,
               SpoolOutcome& outcome, std::string& error);

// Moves everything from byte `offset` to the end of the file into a file
// beside the spool, PATH.bad (PATH.bad.1, .2, ... when that exists), mode
// 0600 and synced, whose name `movedTo` gets; then cuts the spool there and
// syncs it, so that it takes records again (unless it is in format 1, which
// takes none in any case). Records appended after are
// numbered above any the moved bytes may hold. An offset within the first
// line moves the whole file, and the spool starts anew under a new name.
// False with a message (the spool then keeps its bytes, and takes nothing).
bool MoveSpoolRestAside(SpoolFile& spool, int64_t offset, std::string& movedTo, std::string& error);

// Closes the file and keeps it for the next run (a spool left open keeps
// being appended to, even after a failed append, without starting anew).
void CloseSpool(SpoolFile& spool);
// Closes and deletes the file: the database holds all it kept. A damaged
// record ReopenSpool found is moved aside first; if that fails, the file is
// closed and kept.
void RemoveSpool(SpoolFile& spool);

}  // namespace pbxhost
