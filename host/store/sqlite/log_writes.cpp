/*
 * Registers an SQLite VFS that wraps the default one and gathers adjoining writes to a write-ahead
 * log in memory, so that fewer and larger writes reach the file. Open recognises logs and links
 * each to its main database; Write fills the buffer, and the log's other operations on content or
 * size empty it first. Shared-memory calls arrive on the database's file, so they reach the log's
 * buffer through that link. UseLogWrites has to succeed before a database is opened with this VFS
 * by name.
 */
#include "host/store/sqlite/log_writes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sqlite3.h>

namespace pbxhost {

namespace {

// One open file of the VFS: SQLite's view of it, and the system VFS's file
// right behind it in the same memory.
struct LoggedFile {
    sqlite3_file base;  // first: SQLite sees a LoggedFile as its sqlite3_file
    sqlite3_file* real;
    bool isLog;
    const char* databaseName;  // a main database: the name SQLite opened it with
    LoggedFile* log;           // a main database: its log, while that is open
    LoggedFile* database;      // a log: its main database, while both are open
    char* buffer;              // a log: null when no buffer could be had (written straight through)
    // File offset of the buffer's first byte, meaningful only while something is buffered.
    sqlite3_int64 bufferStart;
    // Bytes held, one unbroken run from bufferStart and at most kLogBufferBytes.
    size_t buffered;
};

// Rounds the struct's size up to a multiple of 16, so the system's file behind it starts aligned:
// 72 bytes give 80, while 64 stay 64.
constexpr size_t kRealOffset = (sizeof(LoggedFile) + 15) & ~static_cast<size_t>(15);

// Set by RegisterOnce before the VFS is registered, so the methods below use it without a check.
sqlite3_vfs* g_system = nullptr;
// Writes SQLite asked for on logs that have a buffer, against the writes passed on for them. A log
// without a buffer counts in neither.
std::atomic<uint64_t> g_asked{0};
std::atomic<uint64_t> g_made{0};

// The open main databases, for a log to find its own by the name SQLite
// derived the log's name from.
struct OpenDatabases {
    // Held while the list, or the links between a log and its database, change in Open and Close.
    std::mutex mutex;
    std::vector<LoggedFile*> files;
};

OpenDatabases& Databases() {
    static OpenDatabases* databases = new OpenDatabases;  // never destroyed: files may close at exit
    return *databases;
}

LoggedFile& Of(sqlite3_file* file) { return *reinterpret_cast<LoggedFile*>(file); }
const sqlite3_io_methods& Real(const LoggedFile& file) { return *file.real->pMethods; }

// Writes what the log's buffer holds; the buffer is empty afterwards, also
// when the write failed.
int WriteBuffered(LoggedFile& log) {
    if (log.buffered == 0) {
        return SQLITE_OK;
    }
    const int size = static_cast<int>(log.buffered);
    // Emptied before the write, so a failed one is not repeated: its error goes once to the call
    // that forced the buffer out.
    log.buffered = 0;
    g_made.fetch_add(1, std::memory_order_relaxed);
    return Real(log).xWrite(log.real, log.buffer, size, log.bufferStart);
}

int WriteBufferedIfLog(LoggedFile& file) { return file.isLog ? WriteBuffered(file) : SQLITE_OK; }

// Before the database's shared-memory locks change or a barrier: its log's
// buffer goes to the file. The buffer then holds no committed page (the
// commit's sync wrote those), only pages of a transaction being given up,
// so a failure to write them loses nothing that was promised.
void WriteLogOfDatabase(LoggedFile& database) {
    if (database.log != nullptr) {
        WriteBuffered(*database.log);
    }
}

// The buffer goes out while the real file is still open. The links are then cut from whichever
// side closes first, so the other file keeps no pointer to memory SQLite is about to release.
int Close(sqlite3_file* file) {
    LoggedFile& self = Of(file);
    int written = WriteBufferedIfLog(self);
    {
        OpenDatabases& databases = Databases();
        std::lock_guard<std::mutex> lock(databases.mutex);
        if (self.isLog && self.database != nullptr) {
            self.database->log = nullptr;
        }
        if (self.databaseName != nullptr) {
            if (self.log != nullptr) {
                self.log->database = nullptr;
            }
            std::erase(databases.files, &self);
        }
    }
    std::free(self.buffer);
    self.buffer = nullptr;
    const int closed = Real(self).xClose(self.real);
    // The real file is closed even when the last write failed; that earlier error is the one
    // returned.
    return written != SQLITE_OK ? written : closed;
}

// Buffered bytes are not in the file yet, so reading without writing them first would return old
// content or come up short.
int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    LoggedFile& self = Of(file);
    const int written = WriteBufferedIfLog(self);
    return written != SQLITE_OK ? written : Real(self).xRead(self.real, data, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LoggedFile& self = Of(file);
    if (!self.isLog || self.buffer == nullptr || amount <= 0) {
        return Real(self).xWrite(self.real, data, amount, offset);
    }
    g_asked.fetch_add(1, std::memory_order_relaxed);
    const auto size = static_cast<size_t>(amount);
    // With 24 bytes held from offset 32, a write at 56 follows on. One at 32 does not: it sends
    // the buffer out first, so the newer bytes land on top of the older ones.
    const bool follows = self.buffered > 0 && offset == self.bufferStart + static_cast<sqlite3_int64>(self.buffered);
    if (self.buffered > 0 && (!follows || self.buffered + size > kLogBufferBytes)) {
        const int written = WriteBuffered(self);
        if (written != SQLITE_OK) {
            return written;
        }
    }
    // The buffer is empty by now, because a size above the limit also met the condition above;
    // writing directly therefore keeps the order of writes.
    if (size > kLogBufferBytes) {
        g_made.fetch_add(1, std::memory_order_relaxed);
        return Real(self).xWrite(self.real, data, amount, offset);
    }
    // The first write into an empty buffer decides where the run begins.
    if (self.buffered == 0) {
        self.bufferStart = offset;
    }
    std::memcpy(self.buffer + self.buffered, data, size);
    self.buffered += size;
    return SQLITE_OK;
}

// Bytes left in the buffer would otherwise be written after the cut and could lengthen the file
// again.
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    LoggedFile& self = Of(file);
    const int written = WriteBufferedIfLog(self);
    return written != SQLITE_OK ? written : Real(self).xTruncate(self.real, size);
}

// A sync covers only what the real file has received, so the buffer goes first. If that write
// fails, no sync is made and SQLite gets the error.
int Sync(sqlite3_file* file, int flags) {
    LoggedFile& self = Of(file);
    const int written = WriteBufferedIfLog(self);
    return written != SQLITE_OK ? written : Real(self).xSync(self.real, flags);
}

// Without the write, the size would leave out what is still buffered.
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    LoggedFile& self = Of(file);
    const int written = WriteBufferedIfLog(self);
    return written != SQLITE_OK ? written : Real(self).xFileSize(self.real, size);
}

int Lock(sqlite3_file* file, int level) { return Real(Of(file)).xLock(Of(file).real, level); }
int Unlock(sqlite3_file* file, int level) { return Real(Of(file)).xUnlock(Of(file).real, level); }
int CheckReservedLock(sqlite3_file* file, int* reserved) {
    return Real(Of(file)).xCheckReservedLock(Of(file).real, reserved);
}

int FileControl(sqlite3_file* file, int operation, void* argument) {
    LoggedFile& self = Of(file);
    const int written = WriteBufferedIfLog(self);
    return written != SQLITE_OK ? written : Real(self).xFileControl(self.real, operation, argument);
}

int SectorSize(sqlite3_file* file) { return Real(Of(file)).xSectorSize(Of(file).real); }
int DeviceCharacteristics(sqlite3_file* file) { return Real(Of(file)).xDeviceCharacteristics(Of(file).real); }

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    return Real(Of(file)).xShmMap(Of(file).real, region, size, extend, memory);
}

// Other connections read the log through their own file and cannot see this buffer, so it is
// written before the lock is taken or released.
int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
    WriteLogOfDatabase(Of(file));
    return Real(Of(file)).xShmLock(Of(file).real, offset, count, flags);
}

void ShmBarrier(sqlite3_file* file) {
    WriteLogOfDatabase(Of(file));
    Real(Of(file)).xShmBarrier(Of(file).real);
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    WriteLogOfDatabase(Of(file));
    return Real(Of(file)).xShmUnmap(Of(file).real, deleteFlag);
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** memory) {
    LoggedFile& self = Of(file);
    // kMethods announces version 3 for each file, whatever the real one offers, so the check has
    // to be made here.
    if (Real(self).iVersion < 3 || Real(self).xFetch == nullptr) {
        *memory = nullptr;  // no mapping: SQLite reads instead
        return SQLITE_OK;
    }
    return Real(self).xFetch(self.real, offset, amount, memory);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* memory) {
    LoggedFile& self = Of(file);
    // In this case Fetch never gave out a mapping, so there is nothing to release.
    if (Real(self).iVersion < 3 || Real(self).xUnfetch == nullptr) {
        return SQLITE_OK;
    }
    return Real(self).xUnfetch(self.real, offset, memory);
}

// Filled by position: the entries must keep the order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

// SQLite passes raw memory of szOsFile bytes. A LoggedFile is built at its start, and the system's
// file is opened kRealOffset bytes further on.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = new (file) LoggedFile{};
    self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    // Zeroed so that pMethods is null unless the system's open sets it; the checks below depend on
    // that.
    std::memset(self->real, 0, static_cast<size_t>(g_system->szOsFile));
    const int opened = g_system->xOpen(g_system, name, self->real, flags, outFlags);
    // SQLite closes a file whose open failed when it has methods.
    self->base.pMethods = self->real->pMethods != nullptr ? &kMethods : nullptr;
    // Leaving before the name, the log mark and the buffer are set means a later Close has only
    // the real file to close.
    if (opened != SQLITE_OK || self->real->pMethods == nullptr) {
        return opened;
    }
    OpenDatabases& databases = Databases();
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
        self->databaseName = name;
        std::lock_guard<std::mutex> lock(databases.mutex);
        databases.files.push_back(self);
    } else if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
        self->isLog = true;
        self->buffer = static_cast<char*>(std::malloc(kLogBufferBytes));
        const char* databaseName = sqlite3_filename_database(name);
        std::lock_guard<std::mutex> lock(databases.mutex);
        for (LoggedFile* database : databases.files) {
            // Compares addresses, not text: two connections to the same path hold separate names,
            // so each log finds the database of its own connection.
            if (database->databaseName == databaseName) {
                database->log = self;
                self->database = database;
                break;
            }
        }
    }
    return opened;
}

// The rest of the VFS is the system's.
int Delete(sqlite3_vfs*, const char* name, int syncDirectory) {
    // The system's VFS is passed on instead of this one, since an implementation may look up its
    // own data in that struct.
    return g_system->xDelete(g_system, name, syncDirectory);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return g_system->xAccess(g_system, name, flags, result);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_system->xFullPathname(g_system, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_system->xDlOpen(g_system, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_system->xDlError(g_system, size, out); }
void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return g_system->xDlSym(g_system, library, symbol);
}
void DlClose(sqlite3_vfs*, void* library) { g_system->xDlClose(g_system, library); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_system->xRandomness(g_system, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return g_system->xSleep(g_system, microseconds); }
int CurrentTime(sqlite3_vfs*, double* now) { return g_system->xCurrentTime(g_system, now); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return g_system->xGetLastError(g_system, size, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) { return g_system->xCurrentTimeInt64(g_system, now); }

bool RegisterOnce() {
    g_system = sqlite3_vfs_find(nullptr);
    // Version 2 brought xCurrentTimeInt64, which this VFS announces and forwards unchecked, so a
    // system VFS without it is refused.
    if (g_system == nullptr || g_system->iVersion < 2 || g_system->xCurrentTimeInt64 == nullptr) {
        return false;
    }
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // SQLite allocates this much per file, enough for both structs: an offset of 80 and a system
    // file of 120 bytes make 200.
    vfs.szOsFile = static_cast<int>(kRealOffset) + g_system->szOsFile;
    vfs.mxPathname = g_system->mxPathname;
    vfs.zName = kLogWritesVfsName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 leaves the default VFS as it is, so only databases opened with this name use the
    // buffer.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
}

}  // namespace

bool UseLogWrites() {
    // Registration runs once, even with several threads calling; a failure is kept and not tried
    // again.
    static const bool registered = RegisterOnce();
    return registered;
}

LogWriteCounts CountLogWrites() {
    // Two separate loads: while logs are being written, the pair need not belong to the same
    // moment.
    return LogWriteCounts{g_asked.load(std::memory_order_relaxed), g_made.load(std::memory_order_relaxed)};
}

}  // namespace pbxhost
