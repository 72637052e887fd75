/*
 * Plays the host's side of the driver interface: callbacks answer from scripts and fields a test
 * sets, and record their calls in order as events. The context's Owner and the platform seam's
 * user pointer both lead to the same FakeHost, so clock, scripts and record live in one object.
 * Constructing a host fills the context, installs the seam and creates the module state;
 * destruction takes these down again. Seam and module state are shared by the process, so hosts
 * should live one at a time. A test scripts its input, runs the driver, then reads the record
 * through the filters.
 */
#include "tests/driver/fake_host.h"

#include "core/module_state.h"
#include "driver/run.h"
#include "platform/host_string.h"
#include "tests/read_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

namespace pbxtest {
namespace {

// The host built last. The destructor clears it only when it still points at the dying host, so
// the end of an older host does not hide a newer one.
FakeHost* g_current = nullptr;

FakeHost& HostOf(void* owner) { return *static_cast<FakeHost*>(owner); }

// Copies the job's fields at the moment of the call, because the driver can change the record
// afterwards; the pointer itself serves to tell which record was passed. A null job leaves the
// event's defaults.
Event JobEvent(const char* name, const CommandJob* job) {
    Event event;
    event.callback = name;
    event.job = job;
    if (job) {
        event.attempts = job->Attempts;
        event.active = job->Active;
        event.sentAt = job->SentAt;
    }
    return event;
}

void PBX_CALLBACK GetLoginText(FakeHost& host, char* buffer, int maximum, int which) {
    host.events.push_back(Event{which == 1 ? "GetLoginText1" : "GetLoginText2"});
    if (host.loginWriter) {
        host.loginWriter(buffer, maximum, which);
        return;
    }
    const std::string& text = which == 1 ? host.loginText1 : host.loginText2;
    // The maximum counts characters without the terminating zero, so the buffer must hold one byte
    // more. With a maximum of 4, a text of six letters is cut to four and the zero goes into the
    // fifth byte.
    std::snprintf(buffer, static_cast<size_t>(maximum) + 1, "%s", text.c_str());
}

void PBX_CALLBACK GetLoginText1(void* owner, char* buffer, int maximum) {
    GetLoginText(HostOf(owner), buffer, maximum, 1);
}
void PBX_CALLBACK GetLoginText2(void* owner, char* buffer, int maximum) {
    GetLoginText(HostOf(owner), buffer, maximum, 2);
}

int PBX_CALLBACK FetchJob(void* owner, CommandJob* job) {
    FakeHost& host = HostOf(owner);
    host.lastJob = job;
    // Stands when the script is empty; the record is then left as it came, unless the onFetch hook
    // changes it.
    int result = host.whenFetchScriptEnds;
    if (!host.fetchScript.empty()) {
        FetchStep step = host.fetchScript.front();
        host.fetchScript.pop_front();
        result = step.result;
        // Only a placed job fills the record. For a step with another result the texts, Active and
        // Attempts keep their earlier values, which lets a test see what the driver does with
        // stale fields.
        if (result == 0) {
            HostStringAssign(&job->Command, step.command.c_str());
            HostStringAssign(&job->Directory, step.directory.c_str());
            HostStringAssign(&job->Category, step.category.c_str());
            job->Active = 1;
            if (step.attempts >= 0) job->Attempts = step.attempts;
        }
    }
    // Runs for failing results too, and before the event is taken, so the recorded attempts,
    // active flag and sent time include whatever the hook wrote.
    if (host.onFetch) host.onFetch(job);
    Event event = JobEvent("FetchJob", job);
    event.number = result;
    host.events.push_back(event);
    return result;
}

void PBX_CALLBACK RetryJob(void* owner, CommandJob* job) { HostOf(owner).events.push_back(JobEvent("RetryJob", job)); }
void PBX_CALLBACK FinishJob(void* owner, CommandJob* job) {
    HostOf(owner).events.push_back(JobEvent("FinishJob", job));
}
void PBX_CALLBACK SetJobResult(void* owner, const char* code, CommandJob* job) {
    Event event = JobEvent("SetJobResult", job);
    // A std::string must not be built from a null pointer, so a null code is recorded as a visible
    // text instead.
    event.text = code ? code : "(null)";
    HostOf(owner).events.push_back(event);
}

int PBX_CALLBACK ReadByte(void* owner, char* byte) {
    FakeHost& host = HostOf(owner);
    // The hook runs before the script is looked at, so a step it adds to an empty script is
    // already the answer to this same read.
    if (host.onRead) host.onRead(++host.reads);
    ReadStep step{host.whenScriptEnds, 0};
    if (!host.readScript.empty()) {
        step = host.readScript.front();
        host.readScript.pop_front();
    }
    // The caller's byte is written only on success; after a timeout or failure it keeps its old
    // value.
    if (step.code == READ_OK) *byte = static_cast<char>(step.byte);
    // Lets waiting time pass without real waiting. This also applies when the timeout comes from
    // whenScriptEnds, so a driver loop that waits for a deadline can reach it.
    if (step.code == READ_TIMEOUT) host.clock.Advance(host.timeoutAdvanceMilliseconds);
    Event event{"ReadByte"};
    event.number = step.code;
    if (step.code == READ_OK) event.text.assign(1, static_cast<char>(step.byte));
    host.events.push_back(event);
    return step.code;
}

int PBX_CALLBACK WriteBytes(void* owner, const char* bytes, int count) {
    Event event{"WriteBytes"};
    // Taken by count and not up to a zero, so zero bytes inside the data stay in the record. A
    // count of zero or less records an empty text.
    if (count > 0) event.text.assign(bytes, static_cast<size_t>(count));
    event.number = count;
    HostOf(owner).events.push_back(event);
    // Reports the full count back, so a write through this host neither fails nor comes up short.
    return count;
}

int PBX_CALLBACK IsStopRequested(void* owner) {
    FakeHost& host = HostOf(owner);
    // The counter is raised before the rule sees it, so the first check is number 1.
    int answer = host.stopRule(++host.stopChecks);
    // A runaway loop ends the test instead of hanging it.
    if (host.stopChecks > 1000000) answer = 1;
    Event event{"IsStopRequested"};
    event.number = answer;
    host.events.push_back(event);
    return answer;
}

void PBX_CALLBACK StoreCallRecord(void* owner, int kind, const DateTime* startDate, const DateTime* startTime,
                                  const DateTimeSpan* duration, const char* callingNumber, int pulses, int unused1,
                                  int unused2, const char* calledNumber) {
    Event event{"StoreCallRecord"};
    event.kind = kind;
    event.stamp = *startDate;
    event.startTime = *startTime;
    // Compares addresses, not values: two separate objects holding the same moment still count as
    // distinct.
    event.distinctStartPointers = startDate != startTime;
    event.duration = *duration;
    event.callingNumber = callingNumber;
    event.number = pulses;
    event.unused1 = unused1;
    event.unused2 = unused2;
    event.text = calledNumber;
    HostOf(owner).events.push_back(event);
}

void PBX_CALLBACK LogMessage(void* owner, const DateTime* stamp, const char* text) {
    Event event{"Log"};
    event.stamp = *stamp;
    event.text = text;
    FakeHost& host = HostOf(owner);
    host.events.push_back(event);
    // The hook gets the local event's text, not a reference into the events list, so it may clear
    // or extend that list. Moving the clock here changes later stamps but not the one just
    // recorded.
    if (host.onLog) host.onLog(event.text);
}

void PBX_CALLBACK SetAwaiting(void* owner, int flag) {
    Event event{"SetAwaiting"};
    event.number = flag;
    HostOf(owner).events.push_back(event);
}

pbxrt::LocalTime SeamTime(void* user) { return static_cast<FakeHost*>(user)->clock.Now(); }

int64_t SeamSecondsSinceEpoch(void* user) { return static_cast<FakeHost*>(user)->secondsSinceEpoch; }

// Returns at once and moves the fake clock by the time asked for, so a loop of sleeps sees time
// pass as it would with real ones.
void SeamSleep(void* user, int milliseconds) {
    FakeClock& clock = static_cast<FakeHost*>(user)->clock;
    clock.sleeps.push_back(milliseconds);
    clock.sleptMilliseconds += milliseconds;
    clock.Advance(milliseconds);
}

int SeamExecutablePath(void* user, char* buffer, size_t capacity, size_t* length) {
    const FakeHost& host = *static_cast<FakeHost*>(user);
    *length = 0;
    if (host.executablePath.empty()) return pbxrt::kPathUnknown;
    return pbxrt::CopyPath(host.executablePath.data(), host.executablePath.size(), buffer, capacity, length);
}

int FakeOpen(void* user, const char* path, pbxrt::TraceFileHandle* file) {
    FakeFiles& files = static_cast<FakeHost*>(user)->files;
    // Noted before the error is looked at, so failed opens show up in the operations as well.
    files.operations.push_back(std::string("open ") + path);
    if (files.openError != 0) return files.openError;
    files.contents[path];  // created when missing, never truncated
    file->descriptor = files.nextHandle++;
    files.open[file->descriptor] = path;
    return 0;
}

int FakeAppend(void* user, pbxrt::TraceFileHandle* file, const void* bytes, size_t count, size_t* written) {
    FakeFiles& files = static_cast<FakeHost*>(user)->files;
    const std::string text(static_cast<const char*>(bytes), count);
    files.operations.push_back("append " + Escape(text));
    *written = files.appendError != 0 ? std::min(files.bytesBeforeError, count) : count;
    // With an append error set and bytesBeforeError at 3, appending "abcdef" stores "abc" and
    // reports 3 written along with the error. The lookup with at throws for a descriptor that is
    // not open, instead of quietly making an entry.
    files.contents[files.open.at(file->descriptor)] += text.substr(0, *written);
    return files.appendError;
}

int FakeClose(void* user, pbxrt::TraceFileHandle* file) {
    FakeFiles& files = static_cast<FakeHost*>(user)->files;
    files.operations.push_back("close");
    files.open.erase(file->descriptor);
    return files.closeError;
}

// Sets just one of the two clock sources, chosen by clockInProcessZone at the time of the call.
// The trace file functions are left at their defaults, which is why UseFakeFiles adds them
// afterwards.
pbxrt::PlatformSeam FakeSeam(FakeHost* host) {
    pbxrt::PlatformSeam seam;
    seam.user = host;
    if (host->clockInProcessZone)
        seam.secondsSinceEpoch = SeamSecondsSinceEpoch;
    else
        seam.currentLocalTime = SeamTime;
    seam.sleepMilliseconds = SeamSleep;
    seam.executablePath = SeamExecutablePath;
    return seam;
}

// A fresh directory under the system's temporary directory, as the
// runtime names paths; empty when none could be made.
std::string MakeTraceDirectory() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return std::string();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("pbxdrv-test-" + std::to_string(random()));
        // create_directory gives false when the name already exists, so a directory made by
        // another run is not shared; the loop then tries a new random name, up to 100 times.
        if (fs::create_directory(candidate, error)) return testtext::RuntimePath(candidate);
    }
    return std::string();
}

}  // namespace

std::vector<ReadStep> Bytes(const std::string& text) {
    std::vector<ReadStep> steps;
    steps.reserve(text.size());
    // The cast to uint8_t keeps bytes above 0x7F positive where char is signed: 0xE8 is stored as
    // 232.
    for (char byte : text) steps.push_back(ReadStep{READ_OK, static_cast<uint8_t>(byte)});
    return steps;
}

ReadStep Timeout() { return ReadStep{READ_TIMEOUT, 0}; }
ReadStep Failure(int code) { return ReadStep{code, 0}; }

// Builds the frame byte by byte, low length byte first: 300 bytes of data are announced as 0x2C
// 0x01. Only the low 16 bits of the length go in, and the announced value may differ from the
// data's real size to script a broken frame.
std::string Frame(const std::string& data, char closing, size_t announced) {
    const size_t length = announced == std::string::npos ? data.size() : announced;
    std::string frame;
    frame += '\x02';
    frame += static_cast<char>(length & 0xFF);
    frame += static_cast<char>((length >> 8) & 0xFF);
    frame += data;
    frame += closing;
    return frame;
}

void FakeClock::Set(int year, int month, int day, int hour, int minute, int second) {
    base_ = pbxdrv::MakeDateTime(year, month, day, hour, minute, second);
    elapsedMilliseconds_ = 0;
}

DateTime FakeClock::NowAsDateTime() const {
    // Rounds down to whole seconds on both sides of zero: 1999 ms gives 1, and -1 ms gives -1, not
    // 0. Plain division would round negative times towards zero.
    int64_t wholeSeconds =
        elapsedMilliseconds_ >= 0 ? elapsedMilliseconds_ / 1000 : -((-elapsedMilliseconds_ + 999) / 1000);
    // There is only subtraction to work with here, so the span is negated first: taking away minus
    // five seconds moves the base five seconds forward.
    DateTimeSpan back = pbxdrv::MakeDateTimeSpan(0, 0, 0, static_cast<int>(-wholeSeconds));
    return pbxdrv::SubtractSpan(base_, back);
}

pbxrt::LocalTime FakeClock::Now() const {
    pbxdrv::DateTimeParts parts{};
    pbxdrv::ReadDateTimeParts(NowAsDateTime(), parts);
    return pbxrt::LocalTime{parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second};
}

FakeHost::FakeHost() {
    clock.Set(2025, 3, 10, 12, 0, 0);
    context.Owner = this;
    context.GetLoginText1 = GetLoginText1;
    context.GetLoginText2 = GetLoginText2;
    context.FetchJob = FetchJob;
    context.RetryJob = RetryJob;
    context.FinishJob = FinishJob;
    context.SetJobResult = SetJobResult;
    context.ReadByte = ReadByte;
    context.WriteBytes = WriteBytes;
    context.IsStopRequested = IsStopRequested;
    context.StoreCallRecord = StoreCallRecord;
    context.Log = LogMessage;
    context.SetAwaiting = SetAwaiting;
    context.MaxRetries = 2;
    context.AnswerTimeoutSec = 5;
    HostStringInit(&context.InternalLines);
    traceDirectory = MakeTraceDirectory();
    if (!traceDirectory.empty()) executablePath = traceDirectory + pbxrt::kPathSeparator + "pbxhost";
    // Installed before the module state is created, so anything its creation asks of the platform
    // already gets the fake answers.
    const pbxrt::PlatformSeam seam = FakeSeam(this);
    pbxrt::InstallPlatformSeam(&seam);
    pbxdrv::CreateModuleState();
    g_current = this;
}

FakeHost::~FakeHost() {
    HostStringRelease(&context.InternalLines);
    // The module state goes first, while the seam is still in place, and the directory last, since
    // Windows refuses to delete a file that is still open.
    pbxdrv::DestroyModuleState();
    pbxrt::InstallPlatformSeam(nullptr);
    std::error_code error;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    if (!traceDirectory.empty()) std::filesystem::remove_all(testtext::FileSystemPath(traceDirectory), error);
    if (g_current == this) g_current = nullptr;
}

std::string FakeHost::TraceFilePath(int year, int month, int day) const {
    char name[32];
    // For 10 March 2025 this gives the separator and "20250310-comm.trace", 20 characters, which
    // fits the buffer.
    std::snprintf(name, sizeof name, "%c%04d%02d%02d-comm.trace", pbxrt::kPathSeparator, year, month, day);
    return traceDirectory + name;
}

void FakeHost::ReadClockInProcessZone(int64_t seconds) {
    // Must be set before FakeSeam runs, which picks the clock by it. The new seam replaces the
    // whole old one, so call UseFakeFiles after this method, not before; it keeps the clock chosen
    // here.
    clockInProcessZone = true;
    secondsSinceEpoch = seconds;
    const pbxrt::PlatformSeam seam = FakeSeam(this);
    pbxrt::InstallPlatformSeam(&seam);
}

void FakeHost::UseFakeFiles() {
    pbxrt::PlatformSeam seam = FakeSeam(this);
    seam.traceFileOpen = FakeOpen;
    seam.traceFileAppend = FakeAppend;
    seam.traceFileClose = FakeClose;
    pbxrt::InstallPlatformSeam(&seam);
}

FakeHost* FakeHost::Current() { return g_current; }

namespace {

// msvcrt has no setenv: _putenv takes "NAME=value", and "NAME=" unsets.
void SetZoneVariable(const char* value) {
#if defined(_WIN32)
    _putenv((std::string("TZ=") + (value != nullptr ? value : "")).c_str());
#else
    if (value != nullptr)
        setenv("TZ", value, 1);
    else
        unsetenv("TZ");
#endif
}

void LoadZone() {
#if defined(_WIN32)
    _tzset();
#else
    tzset();
#endif
}

}  // namespace

TimeZoneSetting::TimeZoneSetting() {
    const char* value = std::getenv("TZ");
    wasSet_ = value != nullptr;
    // Copied, because the pointer from getenv may stop being valid once the environment is
    // changed.
    if (wasSet_) previous_ = value;
}

TimeZoneSetting::~TimeZoneSetting() {
    SetZoneVariable(wasSet_ ? previous_.c_str() : nullptr);
    LoadZone();
}

void TimeZoneSetting::Set(const char* value, bool callTzset) {
    SetZoneVariable(value);
    // Without this call the C library may go on using the zone it loaded earlier, which is the
    // state a test asks for with false.
    if (callTzset) LoadZone();
}

void FakeHost::Script(const std::vector<ReadStep>& steps) {
    readScript.insert(readScript.end(), steps.begin(), steps.end());
}

void FakeHost::SetInternalLines(const char* text) { HostStringAssign(&context.InternalLines, text); }

std::vector<Event> FakeHost::EventsOf(const std::string& callback) const {
    // Returns copies, so the result stays valid when the test clears the events or runs the driver
    // again.
    std::vector<Event> selected;
    for (const Event& event : events)
        if (event.callback == callback) selected.push_back(event);
    return selected;
}

std::vector<std::string> FakeHost::LogTexts() const {
    std::vector<std::string> texts;
    for (const Event& event : events)
        if (event.callback == "Log") texts.push_back(event.text);
    return texts;
}

std::string FakeHost::Sequence(bool withReads) const {
    std::string sequence;
    for (const Event& event : events) {
        // Reads are left out by default because one line alone brings over a hundred of them.
        if (!withReads && event.callback == "ReadByte") continue;
        if (!sequence.empty()) sequence += '|';
        sequence += event.callback;
    }
    return sequence;
}

std::string FakeHost::Written() const {
    std::string bytes;
    for (const Event& event : events)
        if (event.callback == "WriteBytes") bytes += event.text;
    return bytes;
}

int RunSelectedMode(FakeHost& host) { return pbxdrv::RunSelectedMode(&host.context); }

// Needs a living FakeHost, whose constructor creates the module state used here.
pbxdrv::RecordModeState ModuleRecordModeState() {
    pbxdrv::ModuleState& module = pbxdrv::Module();
    return pbxdrv::RecordModeState{{}, module.frameFifo, module.internalLineList, module.traceFile, {}, {}};
}

std::string Escape(const std::string& bytes) {
    std::string shown;
    // Read as unsigned char so that 0x9E prints as two digits and not as a sign-extended number.
    // The backslash is escaped too, as \x5c, so a real one cannot be mistaken for the start of an
    // escape.
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace pbxtest
