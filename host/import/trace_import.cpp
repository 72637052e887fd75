#include "host/import/trace_import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "host/import/call_record.h"
#include "host/runtime/stop_signal.h"
#include "host/store/store.h"
#include "host/text/date_text.h"
#include "host/text/message_text.h"
#include "platform/pbxrt.h"

namespace pbxhost {

namespace {

// The driver keeps at most this many characters of a line and appends a
// space to a shorter line that a line end completed; a line cut off by the
// link gets none.
constexpr size_t kRecordLineCapacity = 112;
// "HH:MM:SS: "
constexpr size_t kTimePrefixLength = 10;
// Calls stored per transaction: a file of any size is stored in steps, each
// step's calls once however often the file is imported.
constexpr size_t kImportBatch = 500;

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

int TwoDigits(const std::string& text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// Reads "HH:MM:SS: " at the start of `line`; false when it is not there.
bool ReadTimePrefix(const std::string& line, TracedLine& traced) {
    if (line.size() < kTimePrefixLength || line[2] != ':' || line[5] != ':' || line[8] != ':' || line[9] != ' ') {
        return false;
    }
    for (const size_t at : {0, 1, 3, 4, 6, 7}) {
        if (!IsDigit(line[at])) {
            return false;
        }
    }
    traced.hour = TwoDigits(line, 0);
    traced.minute = TwoDigits(line, 3);
    traced.second = TwoDigits(line, 6);
    return traced.hour <= 23 && traced.minute <= 59 && traced.second <= 59;
}

// One import: the file's lines handed to the driver byte by byte, the
// clock each line's, and the calls stored.
struct ImportRun {
    const TraceFile* file = nullptr;
    const Settings* settings = nullptr;
    Store* store = nullptr;
    ImportCounts counts;
    size_t next = 0;     // the line whose bytes come next
    size_t offset = 0;   // within it
    size_t current = 0;  // the line the driver is working on
    pbxrt::LocalTime clock{};
    // The calls waiting for their transaction; their slots are kept.
    std::vector<PendingWrite> batch;
    size_t batched = 0;
    bool failed = false;
    std::string error;
};

ImportRun& RunOf(void* owner) { return *static_cast<ImportRun*>(owner); }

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
    if (run.failed || IsStopAsked() || run.next >= run.file->lines.size()) {
        return READ_ABORT;
    }
    const TracedLine& line = run.file->lines[run.next];
    if (run.offset == 0) {
        // From its first byte on, the driver works on this line, at its time.
        run.current = run.next;
        SetClockTo(run, line);
    }
    if (run.offset < line.bytes.size()) {
        *byte = line.bytes[run.offset++];
        return READ_OK;
    }
    ++run.next;
    run.offset = 0;
    if (!line.whole) {
        return READ_TIMEOUT;
    }
    *byte = '\r';
    return READ_OK;
}

// Stores the calls waiting in the batch in one transaction.
void StoreBatch(ImportRun& run) {
    if (run.batched == 0 || run.failed) {
        return;
    }
    BatchOutcome outcome;
    if (!WriteBatch(*run.store, run.batch.data(), run.batched, SpoolProgress{}, outcome)) {
        run.failed = true;
        run.error = outcome.error;
        return;
    }
    run.counts.stored += outcome.calls;
    run.counts.storedBefore += outcome.callsStoredBefore;
    run.counts.refused += outcome.dropped;
    run.batched = 0;
}

int PBX_CALLBACK StopWhenImportFails(void* owner) { return RunOf(owner).failed || IsStopAsked() ? 1 : 0; }

void PBX_CALLBACK StoreImportedCall(void* owner, int, const DateTime* startDate, const DateTime*,
                                    const DateTimeSpan* duration, const char* callingNumber, int pulses, int, int,
                                    const char* calledNumber) {
    ImportRun& run = RunOf(owner);
    if (run.failed) {
        return;
    }
    const TracedLine& line = run.file->lines[run.current];
    if (run.batched == run.batch.size()) {
        run.batch.emplace_back();
    }
    PendingWrite& write = run.batch[run.batched];
    write.kind = WriteKind::Call;
    CallRow& call = write.call;
    ReadCallRecord(startDate, duration, callingNumber, pulses, calledNumber, run.settings->tariff, call);
    call.traceDate = run.file->date;
    call.traceLine = line.text;
    call.traceOccurrence = line.occurrence;
    if (++run.batched == kImportBatch) {
        StoreBatch(run);
    }
}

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

void ReadTraceLines(const std::string& content, TraceFile& file) {
    std::map<std::string, int64_t> seen;
    size_t start = 0;
    while (start < content.size()) {
        // The driver ends a line at a CR or an LF and keeps neither, so
        // either ends a traced line: CR LF as the driver writes it, LF
        // alone, or CR alone (a file whose line ends were converted).
        size_t end = content.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string line = content.substr(start, end - start);
        start = end + (content.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (line.empty()) {
            continue;
        }
        TracedLine traced;
        const size_t length = line.size() - std::min(line.size(), kTimePrefixLength);
        // A line glued to the one before by a failed write is no line of its own.
        if (!ReadTimePrefix(line, traced) || length == 0 || length > kRecordLineCapacity) {
            ++file.unreadable;
            continue;
        }
        const std::string bytes = line.substr(kTimePrefixLength);
        traced.text.clear();
        AppendWindows1250AsUtf8(bytes, traced.text);
        traced.occurrence = ++seen[traced.text];
        // The driver appended a space to every line a line end completed,
        // unless it was full; a shorter line without one was cut off.
        traced.whole = bytes.back() == ' ' || bytes.size() == kRecordLineCapacity;
        traced.bytes = bytes.back() == ' ' ? bytes.substr(0, bytes.size() - 1) : bytes;
        file.lines.push_back(traced);
    }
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

bool ReadTraceFile(TraceFile& file, std::string& error) {
    std::FILE* in = std::fopen(file.path.c_str(), "rbe");
    if (in == nullptr) {
        error = "cannot read " + file.path + ": " + std::strerror(errno);
        return false;
    }
    std::string content;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        content.append(buffer, got);
    }
    const bool read = std::ferror(in) == 0;
    const int readError = errno;
    std::fclose(in);
    if (!read) {
        error = "cannot read " + file.path + ": " + std::strerror(readError);
        return false;
    }
    ReadTraceLines(content, file);
    return true;
}

bool ImportTraceFile(const TraceFile& file, const Settings& settings, const DriverModule& module, Store& store,
                     ImportCounts& counts, std::string& error) {
    ImportRun run;
    run.file = &file;
    run.settings = &settings;
    run.store = &store;
    run.counts.lines = static_cast<int64_t>(file.lines.size());
    if (!file.lines.empty()) {
        SetClockTo(run, file.lines.front());
    }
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

    StoreBatch(run);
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
