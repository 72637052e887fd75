// The write-ahead log written in one piece per commit. SQLite writes every
// page of a commit to the log as two writes of its own (the frame's header,
// then the page), a dozen system calls for a commit of pbxhost's (a call,
// its indexes, the messages before it); the file system then does the same
// work a dozen times over.
//
// pbxhost's writing connections open their files through a VFS of their own
// ("pbxhost-log"), which hands everything to the system's VFS but keeps the
// log's writes that follow each other in a buffer of kLogBufferBytes, and
// writes the buffer with one call:
//
// - before the log is synced: a commit is synced (synchronous=FULL) before
//   SQLite makes it visible to any reader or reports it done, so every
//   committed page is in the file first, and a failed write fails the
//   commit as it always did;
// - before any other use of the log (a read, its size, a truncation, a write
//   elsewhere in it, closing it);
// - before any change of the database's shared-memory locks and at every
//   memory barrier SQLite asks for: nothing buffered outlives the write lock
//   (the pages of a transaction rolled back are written as SQLite left them),
//   and no reader is told of a page the file does not hold yet.
//
// A crash before a buffered write loses only pages of a commit SQLite had
// not synced, as a crash before SQLite's own write would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pbxhost {

inline constexpr const char* kLogWritesVfsName = "pbxhost-log";
inline constexpr size_t kLogBufferBytes = size_t{64} * 1024;

// Registers the VFS (not as the default) once per process; true when it is
// there to be named in sqlite3_open_v2.
bool UseLogWrites();

// What went to the logs of this process through the VFS, for the tests:
// SQLite's writes, and the writes made of them.
struct LogWriteCounts {
    uint64_t asked;
    uint64_t made;
};
LogWriteCounts CountLogWrites();

}  // namespace pbxhost
