#include "host/import/trace_import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "host/import/call_record.h"
#include "host/runtime/stop_signal.h"
#include "host/store/store.h"
#include "host/text/date_text.h"
#include "host/text/message_text.h"
#include "platform/pbxrt.h"

namespace pbxhost {

namespace {

// Calls stored per transaction: a file of any size is stored in steps, each
// step's calls once however often the file is imported.
constexpr size_t kImportBatch = 500;

// One import: the file's lines handed to the driver byte by byte, the
// clock each line's, and the calls stored.
struct ImportRun {
    const TraceFileToImport* file = nullptr;
    const Settings* settings = nullptr;
    const ImportedCalls* calls = nullptr;
    ImportCounts counts;
    TraceLineReader reader;
    std::map<std::string, int64_t> seen;  // occurrences of the texts that may repeat
    int64_t firstLine = 0;
    int64_t linesRead = 0;
    TracedLine next;  // the line whose bytes come next
    bool hasNext = false;
    size_t offset = 0;   // within it
    TracedLine current;  // the line the driver is working on
    pbxrt::LocalTime clock{};
    CallRow call;
    bool failed = false;
    bool ended = false;
    std::string error;
};

ImportRun& RunOf(void* owner) { return *static_cast<ImportRun*>(owner); }

// Reads on to the next of the driver's lines to be fed, counting the
// occurrences of those before `firstLine` too; false at the file's end.
bool ReadNextLine(ImportRun& run) {
    std::string_view raw;
    while (run.reader.Next(raw, run.error)) {
        if (!ParseTracedLine(raw, run.next)) {
            continue;
        }
        run.next.occurrence = run.file->census.mayRepeat.count(run.next.traced) > 0 ? ++run.seen[run.next.traced] : 1;
        if (run.linesRead++ >= run.firstLine) {
            return true;
        }
    }
    if (!run.error.empty()) {
        run.failed = true;
    }
    return false;
}

void SetClockTo(ImportRun& run, const TracedLine& line) {
    run.clock.year = std::stoi(run.file->date.substr(0, 4));
    run.clock.month = std::stoi(run.file->date.substr(5, 2));
    run.clock.day = std::stoi(run.file->date.substr(8, 2));
    run.clock.hour = line.hour;
    run.clock.minute = line.minute;
    run.clock.second = line.second;
}

pbxrt::LocalTime ImportClock(void* user) { return static_cast<ImportRun*>(user)->clock; }

// What the driver writes to its trace file during an import goes nowhere:
// the lines are in the file already.
int OpenNoTrace(void*, const char*, pbxrt::TraceFileHandle* file) {
    file->descriptor = -1;
    return 0;
}
int AppendNoTrace(void*, pbxrt::TraceFileHandle*, const void*, size_t count, size_t* written) {
    *written = count;
    return 0;
}
int CloseNoTrace(void*, pbxrt::TraceFileHandle*) { return 0; }

// A whole line ends with CR, a cut-off one with a time-out, as when the
// driver first read them; the end of the file ends the run.
int PBX_CALLBACK ReadTracedByte(void* owner, char* byte) {
    ImportRun& run = RunOf(owner);
    if (run.failed || IsStopAsked() || run.ended) {
        return READ_ABORT;
    }
    if (!run.hasNext) {
        run.hasNext = ReadNextLine(run);
        if (!run.hasNext) {
            run.ended = true;
            return READ_ABORT;
        }
    }
    const TracedLine& line = run.next;
    if (run.offset == 0) {
        // From its first byte on, the driver works on this line, at its time.
        run.current = line;
        ++run.counts.lines;
        SetClockTo(run, line);
    }
    if (run.offset < line.bytes.size()) {
        *byte = line.bytes[run.offset++];
        return READ_OK;
    }
    run.hasNext = false;
    run.offset = 0;
    if (!line.whole) {
        return READ_TIMEOUT;
    }
    *byte = '\r';
    return READ_OK;
}

int PBX_CALLBACK StopWhenImportFails(void* owner) { return RunOf(owner).failed || IsStopAsked() ? 1 : 0; }

void PBX_CALLBACK StoreImportedCall(void* owner, int, const DateTime* startDate, const DateTime*,
                                    const DateTimeSpan* duration, const char* callingNumber, int pulses, int, int,
                                    const char* calledNumber) {
    ImportRun& run = RunOf(owner);
    if (run.failed) {
        return;
    }
    CallRow& call = run.call;
    ReadCallRecord(startDate, duration, callingNumber, pulses, calledNumber, run.settings->tariff, call);
    call.traceDate = run.file->date;
    call.traceLine = run.current.text;
    call.traceOccurrence = run.current.occurrence;
    if (!run.calls->take(call, run.counts, run.error)) {
        run.failed = true;
    }
}

// Imported calls stored in transactions of kImportBatch.
struct StoreBatches {
    Store* store = nullptr;
    std::vector<PendingWrite> batch;  // the slots keep their buffers
    size_t batched = 0;

    bool Write(ImportCounts& counts, std::string& error) {
        if (batched == 0) {
            return true;
        }
        BatchOutcome outcome;
        if (!WriteBatch(*store, batch.data(), batched, SpoolProgress{}, outcome)) {
            error = outcome.error;
            return false;
        }
        counts.stored += outcome.calls;
        counts.storedBefore += outcome.callsStoredBefore;
        counts.refused += outcome.dropped;
        batched = 0;
        return true;
    }
};

}  // namespace

bool TraceFileDate(const std::string& path, std::string& date) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static constexpr char kSuffix[] = "-comm.trace";
    if (name.size() != 8 + std::strlen(kSuffix) || name.compare(8, std::string::npos, kSuffix) != 0) {
        return false;
    }
    const std::string candidate = name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2);
    if (!IsCalendarDateText(candidate)) {
        return false;
    }
    date = candidate;
    return true;
}

bool MayReplayInRecordMode(const std::string& path, const std::string& traceDirectory, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code failure;
    const fs::path parent = fs::absolute(path, failure).parent_path();
    if (!failure && fs::equivalent(parent, traceDirectory, failure) && !failure) {
        error = "will not replay " + path + ": the driver writes its trace files into " + traceDirectory +
                ", and would append every line it reads to a file there; to rebuild calls from a trace file, "
                "use pbxhost import-trace";
        return false;
    }
    std::string date;
    if (TraceFileDate(path, date)) {
        error = "will not replay " + path +
                " as a capture: it is a trace file, whose time prefix record mode "
                "reads as a wrong date; use pbxhost import-trace " +
                path;
        return false;
    }
    return true;
}

bool PrepareTraceImport(TraceFileToImport& file, std::string& error) {
    return TakeTraceFileCensus(file.path, file.census, error);
}

ImportedCalls StoreImportedCalls(Store& store) {
    auto batches = std::make_shared<StoreBatches>();
    batches->store = &store;
    ImportedCalls calls;
    calls.take = [batches](const CallRow& call, ImportCounts& counts, std::string& error) {
        if (batches->batched == batches->batch.size()) {
            batches->batch.emplace_back();
        }
        PendingWrite& write = batches->batch[batches->batched++];
        write.kind = WriteKind::Call;
        write.call = call;
        return batches->batched < kImportBatch || batches->Write(counts, error);
    };
    calls.finish = [batches](ImportCounts& counts, std::string& error) { return batches->Write(counts, error); };
    return calls;
}

bool ImportTraceFile(const TraceFileToImport& file, const Settings& settings, const DriverModule& module,
                     const ImportedCalls& calls, ImportCounts& counts, std::string& error, int64_t firstLine) {
    ImportRun run;
    run.file = &file;
    run.settings = &settings;
    run.calls = &calls;
    run.firstLine = firstLine;
    if (!run.reader.Open(file.path, error)) {
        return false;
    }
    run.clock = pbxrt::LocalTime{std::stoi(file.date.substr(0, 4)),
                                 std::stoi(file.date.substr(5, 2)),
                                 std::stoi(file.date.substr(8, 2)),
                                 0,
                                 0,
                                 0};

    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.Owner = &run;
    context.ReadByte = ReadTracedByte;
    context.IsStopRequested = StopWhenImportFails;
    context.StoreCallRecord = StoreImportedCall;
    context.CommandMode = 0;
    context.FramedInput = 0;
    HostStringInit(&context.InternalLines);
    HostStringAssign(&context.InternalLines, settings.internalLines.c_str());

    // The driver's clock and trace file are this import's while it runs.
    pbxrt::PlatformSeam seam{};
    seam.user = &run;
    seam.currentLocalTime = ImportClock;
    seam.traceFileOpen = OpenNoTrace;
    seam.traceFileAppend = AppendNoTrace;
    seam.traceFileClose = CloseNoTrace;
    pbxrt::InstallPlatformSeam(&seam);
    module.run(&context);
    // Back to the program's own table: the system's services, the driver's pauses ended by a stop.
    MakeDriverPausesStoppable();
    HostStringRelease(&context.InternalLines);

    if (!run.failed && !calls.finish(run.counts, run.error)) {
        run.failed = true;
    }
    counts = run.counts;
    if (run.failed) {
        error = run.error;
        return false;
    }
    if (IsStopAsked()) {
        error = "stopped while importing " + file.path;
        return false;
    }
    return true;
}

}  // namespace pbxhost
