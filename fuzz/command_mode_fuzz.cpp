// Command mode against an exchange that answers anything and a host whose
// jobs hold anything. The host here checks what the driver does with it:
// the callbacks come in an order the job loop allows (a job is fetched,
// dispatched, awaited, retried or given up, finished; the exchange is
// spoken to only while a sendable job is being dispatched), the result
// codes and attempt counts fit the job, every byte written is one the
// dialogue allows in its place (probes, the wake-up line, the login texts
// and the job's own command, each line ended by CR), every text handed
// over is terminated within its buffer, the login texts show up nowhere
// else, and the driver neither spins nor keeps reading a dead link.
//
// Input: byte 0 settings (bit 0 EchoOn, bits 1 and 2 the login texts
// present, bit 3 the first text filling all 256 bytes, bits 4-5 MaxRetries
// - 1, bits 6-7 AnswerTimeoutSec - 1); byte 1 the stop check to answer
// nonzero, times 3 (0 never); then one stream that ReadByte and FetchJob
// both take from. In the stream, FE FE is a time-out, FD FD another link
// error and FC FC an abort; the end of the stream is an abort.
#include "common/message_format.h"
#include "common/messages.h"
#include "core/module_state.h"
#include "driver/run.h"
#include "platform/host_string.h"
#include "platform/pbxrt.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Callback {
    None,
    SetAwaiting0,
    SetAwaiting1,
    FetchJob,
    StopCheck,
    SetJobResult,
    FinishJob,
    AnswerTimedOut,
    Other
};

// A line of the dialogue written up to the point where its CR comes.
enum class LineToEnd { None, WakeUp, LoginText };

// Where the job in the record stands, as the job loop moves it.
enum class JobState {
    None,         // no job: nothing fetched yet, none waiting, or finished
    Dispatched,   // fetched and being dispatched; only now may the exchange be spoken to
    Outstanding,  // sent without an answer; waits for its answer time-out
};

struct CommandFuzzHost {
    const uint8_t* input = nullptr;
    size_t size = 0;
    size_t position = 0;
    DriverContext context{};

    std::string loginText1;
    std::string loginText2;
    bool fillLoginBuffer = false;
    unsigned stopAt = 0;
    unsigned stopChecks = 0;
    unsigned readsAfterEnd = 0;
    int64_t clockMilliseconds = 0;
    int sleeps = 0;

    const CommandJob* record = nullptr;
    Callback previous = Callback::None;
    // The job in hand as the host placed it.
    std::string command;
    bool sendable = false;  // "66" or "67" with fields that may go out
    bool fieldsSafe = false;
    std::string expectedCommand;  // what the exchange may see of this job
    size_t commandPosition = 0;
    bool commandSent = false;
    JobState job = JobState::None;
    bool retried = false;  // RetryJob since the job went outstanding
    // The dialogue's line being written: the probes and wake-up bytes since
    // the last CR, and which line, if any, now waits for its CR.
    std::string lineWritten;
    LineToEnd lineToEnd = LineToEnd::None;
};

CommandFuzzHost* g_host = nullptr;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "command mode fuzz: %s\n", what);
    std::abort();
}

CommandFuzzHost& HostOf(void* owner) {
    if (owner != g_host) Finding("a callback without the host's Owner");
    return *g_host;
}

void CheckRecord(CommandFuzzHost& host, const CommandJob* job) {
    if (!job) Finding("a job callback without the record");
    if (!host.record) host.record = job;
    if (job != host.record) Finding("a second job record in one run");
}

// FetchJob comes right after SetAwaiting(0) and right before a stop check;
// FinishJob comes right after SetJobResult.
void Enter(CommandFuzzHost& host, Callback callback) {
    if (host.previous == Callback::SetJobResult && callback != Callback::FinishJob)
        Finding("SetJobResult not followed by FinishJob");
    if (host.previous == Callback::FetchJob && callback != Callback::StopCheck)
        Finding("FetchJob not followed by a stop check");
    if (callback == Callback::FetchJob && host.previous != Callback::SetAwaiting0)
        Finding("FetchJob without SetAwaiting(0) just before");
    host.previous = callback;
}

// The same rule as the driver's, written out independently: what a field
// may hold to go into the command unchanged.
bool FieldsMayBeSent(const std::string& directory, const std::string& category) {
    if (directory.size() + category.size() > 1007) return false;
    for (const std::string* field : {&directory, &category})
        for (unsigned char byte : *field)
            if (byte < 0x21 || byte > 0x7E || byte == ';' || byte == ',' || byte == '=' || byte == ':') return false;
    return true;
}

int PBX_CALLBACK ReadByte(void* owner, char* byte) {
    CommandFuzzHost& host = HostOf(owner);
    Enter(host, Callback::Other);
    if (!byte) Finding("ReadByte without a place for the byte");
    if (host.job != JobState::Dispatched) Finding("reading the exchange while no job is being dispatched");
    if (host.position >= host.size) {
        // The link is gone for good; a driver that keeps asking is stuck.
        if (++host.readsAfterEnd > 64) Finding("reading on after the link was gone");
        return READ_ABORT;
    }
    uint8_t next = host.input[host.position++];
    if (next >= 0xFC && host.position < host.size && host.input[host.position] == next) {
        host.position++;
        return next == 0xFE ? READ_TIMEOUT : next == 0xFD ? -5 : READ_ABORT;
    }
    *byte = static_cast<char>(next);
    return READ_OK;
}

// A login text goes out whole with its ';', at the start of a line, and
// only a CR may follow it.
void CheckLoginWrite(CommandFuzzHost& host, const std::string& written) {
    bool known = false;
    for (const std::string* text : {&host.loginText1, &host.loginText2})
        if (!text->empty() && written == *text + ";") known = true;
    if (!known) Finding("a multi-byte write that is not a login text with its ';'");
    if (host.commandPosition > 0 || !host.lineWritten.empty() || host.lineToEnd != LineToEnd::None)
        Finding("a login text in the middle of a line");
    host.lineToEnd = LineToEnd::LoginText;
}

// Single bytes: probes ('S'), the wake-up line (at least four 'S', then
// ';', then CR) and the job's command once, byte by byte from the start of
// a line, then its CR. Nothing follows the command's CR. A wake-up whose
// echo was cut off before its CR is given up: the next attempt's probes
// may follow it.
void CheckByteWrite(CommandFuzzHost& host, char byte) {
    if (host.commandSent) Finding("a write after the command");
    if (host.commandPosition > 0) {
        if (byte != host.expectedCommand[host.commandPosition]) Finding("the command changed on its way out");
        if (++host.commandPosition == host.expectedCommand.size()) {
            host.commandPosition = 0;
            host.commandSent = true;
        }
        return;
    }
    if (byte == '\r') {
        if (host.lineToEnd == LineToEnd::None) Finding("a CR that ends no wake-up, login text or command");
        host.lineWritten.clear();
        host.lineToEnd = LineToEnd::None;
        return;
    }
    if (host.lineToEnd == LineToEnd::LoginText) Finding("a byte between a login text and its CR");
    if (byte == 'S') {
        if (host.lineToEnd == LineToEnd::WakeUp) host.lineWritten.clear();
        host.lineToEnd = LineToEnd::None;
        host.lineWritten += byte;
        return;
    }
    if (host.lineToEnd == LineToEnd::WakeUp) Finding("a byte other than CR or a probe after a wake-up");
    if (byte == ';') {
        if (host.lineWritten.size() < 4) Finding("a ';' without the four 'S' of a wake-up before it");
        host.lineToEnd = LineToEnd::WakeUp;
        return;
    }
    if (byte == host.expectedCommand[0] && host.lineWritten.empty()) {
        host.commandPosition = 1;
        return;
    }
    Finding("a byte that is neither probe, wake-up nor command");
}

int PBX_CALLBACK WriteBytes(void* owner, const char* bytes, int count) {
    CommandFuzzHost& host = HostOf(owner);
    Enter(host, Callback::Other);
    if (count <= 0 || !bytes) Finding("an empty write");
    if (!host.sendable) Finding("a write for a job that must not be sent");
    if (host.job != JobState::Dispatched) Finding("a write while no job is being dispatched");
    if (count == 1)
        CheckByteWrite(host, bytes[0]);
    else
        CheckLoginWrite(host, std::string(bytes, static_cast<size_t>(count)));
    return count;
}

int PBX_CALLBACK IsStopRequested(void* owner) {
    CommandFuzzHost& host = HostOf(owner);
    Enter(host, Callback::StopCheck);
    // Every step takes input or waits out a time-out of at most two seconds,
    // so the checks are bounded by the input; more means the loop spins.
    if (++host.stopChecks > 400 * (host.size + 2) + 1000) Finding("the job loop runs without end");
    return host.stopAt != 0 && host.stopChecks == host.stopAt ? 1 : 0;
}

void PBX_CALLBACK Log(void* owner, const DateTime* stamp, const char* text) {
    CommandFuzzHost& host = HostOf(owner);
    if (!stamp || stamp->Status != DATETIME_VALID) Finding("a message without a valid time stamp");
    if (!text || !std::memchr(text, 0, pbxdrv::kMessageCapacity)) Finding("a message not terminated in its buffer");
    const bool timedOut = std::strcmp(text, pbxdrv::messages::kAnswerTimedOut.c_str()) == 0;
    if (timedOut && host.job != JobState::Outstanding) Finding("an answer time-out of a job not outstanding");
    Enter(host, timedOut ? Callback::AnswerTimedOut : Callback::Other);
    for (const std::string* secret : {&host.loginText1, &host.loginText2})
        if (!secret->empty() && std::strstr(text, secret->c_str())) Finding("a login text in a message");
}

void PBX_CALLBACK StoreCallRecord(void*, int, const DateTime*, const DateTime*, const DateTimeSpan*, const char*, int,
                                  int, int, const char*) {
    Finding("a call record in command mode");
}

void FillLoginText(char* buffer, int maximum, const std::string& text, bool fill) {
    if (!buffer || maximum != 255) Finding("a login buffer of the wrong size");
    if (fill) {
        // All 256 bytes and no terminator: the driver must cut at 255.
        std::memset(buffer, 'L', 256);
        return;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

void CheckLoginAsked(const CommandFuzzHost& host) {
    if (host.job != JobState::Dispatched || !host.sendable) Finding("a login text asked for no job being sent");
}

void PBX_CALLBACK GetLoginText1(void* owner, char* buffer, int maximum) {
    CommandFuzzHost& host = HostOf(owner);
    Enter(host, Callback::Other);
    CheckLoginAsked(host);
    FillLoginText(buffer, maximum, host.loginText1, host.fillLoginBuffer);
}

void PBX_CALLBACK GetLoginText2(void* owner, char* buffer, int maximum) {
    CommandFuzzHost& host = HostOf(owner);
    Enter(host, Callback::Other);
    CheckLoginAsked(host);
    FillLoginText(buffer, maximum, host.loginText2, false);
}

std::string TakeField(CommandFuzzHost& host, size_t length) {
    std::string field;
    for (size_t at = 0; at < length && host.position < host.size; ++at) {
        char byte = static_cast<char>(host.input[host.position++]);
        field += byte ? byte : '1';
    }
    return field;
}

void Place(CommandFuzzHost& host, CommandJob* job, const std::string& command, const std::string& directory,
           const std::string& category) {
    HostStringAssign(&job->Command, command.c_str());
    HostStringAssign(&job->Directory, directory.c_str());
    HostStringAssign(&job->Category, category.c_str());
    job->Active = 1;
    host.command = command;
    host.fieldsSafe = FieldsMayBeSent(directory, category);
    host.sendable = (command == "66" || command == "67") && host.fieldsSafe;
    host.expectedCommand = host.sendable ? "EXCAC:DIR=" + directory + ",CAT=" + category + ";\r" : std::string();
}

int PBX_CALLBACK FetchJob(void* owner, CommandJob* job) {
    CommandFuzzHost& host = HostOf(owner);
    Enter(host, Callback::FetchJob);
    CheckRecord(host, job);
    // A job sent without an answer is fetched again only after its time-out.
    if (host.job == JobState::Outstanding && !host.retried) Finding("a fetch while a job awaits its answer");
    if (host.job == JobState::Dispatched) Finding("a fetch while a job is being dispatched");
    host.job = JobState::None;
    host.retried = false;
    host.sendable = false;
    host.expectedCommand.clear();
    host.commandPosition = 0;
    host.commandSent = false;
    host.lineWritten.clear();
    host.lineToEnd = LineToEnd::None;
    if (host.position + 2 >= host.size) return 1;
    uint8_t kind = host.input[host.position++];
    switch (kind % 8) {
    case 0:
        return -1;
    case 1:
        // No job, but Active left set: the driver must clear it itself.
        job->Active = 1;
        return -1;
    case 2:
    case 3:
    case 4: {
        size_t directoryLength = host.input[host.position++] % 24;
        std::string directory = TakeField(host, directoryLength);
        size_t categoryLength = host.position < host.size ? host.input[host.position++] % 8 : 0;
        std::string category = TakeField(host, categoryLength);
        Place(host, job, kind % 8 == 3 ? "67" : "66", directory, category);
        break;
    }
    case 5: {
        // Fields around the command's capacity.
        size_t length = 990 + host.input[host.position++] % 30;
        Place(host, job, "66", std::string(length, '7'), "3");
        break;
    }
    default: {
        // Any other command code, empty included.
        size_t length = host.input[host.position++] % 4;
        Place(host, job, TakeField(host, length), "201", "3");
        break;
    }
    }
    if (kind & 0x80) job->Attempts = static_cast<int>(host.input[host.position - 1]) - 128;
    host.job = JobState::Dispatched;
    return 0;
}

void PBX_CALLBACK RetryJob(void* owner, CommandJob* job) {
    CommandFuzzHost& host = HostOf(owner);
    const bool afterTimeOut = host.previous == Callback::AnswerTimedOut;
    Enter(host, Callback::Other);
    CheckRecord(host, job);
    if (!host.sendable) Finding("a retry of a job that was never sent");
    if (!afterTimeOut || host.job != JobState::Outstanding) Finding("a retry but not right after an answer time-out");
    if (job->Attempts > host.context.MaxRetries) Finding("a retry of a job past its retries");
    host.retried = true;
}

void PBX_CALLBACK FinishJob(void* owner, CommandJob* job) {
    CommandFuzzHost& host = HostOf(owner);
    Enter(host, Callback::FinishJob);
    CheckRecord(host, job);
    if (host.job == JobState::None) Finding("a finish with no job in hand");
    host.job = JobState::None;
}

void PBX_CALLBACK SetJobResult(void* owner, const char* code, CommandJob* job) {
    CommandFuzzHost& host = HostOf(owner);
    const bool afterTimeOut = host.previous == Callback::AnswerTimedOut;
    Enter(host, Callback::SetJobResult);
    CheckRecord(host, job);
    if (!code || !std::memchr(code, 0, 5) || std::strlen(code) != 4)
        Finding("a result code that is not four characters");
    if (host.job == JobState::None) Finding("a result with no job in hand");
    if (std::strcmp(code, "0001") == 0 &&
        (!afterTimeOut || host.job != JobState::Outstanding || job->Attempts <= host.context.MaxRetries))
        Finding("a give-up but not after an answer time-out past the retries");
    bool known = host.command == "66" || host.command == "67";
    bool consistent = std::strcmp(code, "0003") == 0   ? !known
                      : std::strcmp(code, "0004") == 0 ? known && !host.fieldsSafe
                      : std::strcmp(code, "0001") == 0 ? host.sendable
                                                       : false;
    if (!consistent) Finding("a result code that does not fit the job");
}

void PBX_CALLBACK SetAwaiting(void* owner, int flag) {
    CommandFuzzHost& host = HostOf(owner);
    if (flag != 0 && flag != 1) Finding("SetAwaiting with neither 0 nor 1");
    Enter(host, flag == 0 ? Callback::SetAwaiting0 : Callback::SetAwaiting1);
    if (flag == 1) {
        // Only a job that was sent and neither finished nor given up is awaited.
        if (host.job == JobState::None || !host.sendable) Finding("awaiting an answer with no job sent");
        host.job = JobState::Outstanding;
        host.retried = false;
    }
}

// The clock moves only with the driver's sleeps, which must be the start
// pause once, then the 10 ms step pauses and the 100 ms wake-up pauses.
pbxrt::LocalTime FuzzTime(void*) {
    // From 10 March 2025 noon; a run is far too short to leave the month.
    int64_t seconds = int64_t{12} * 3600 + g_host->clockMilliseconds / 1000;
    int day = 10 + static_cast<int>(seconds / 86400);
    return pbxrt::LocalTime{2025,
                            3,
                            day < 31 ? day : 31,
                            static_cast<int>(seconds / 3600 % 24),
                            static_cast<int>(seconds / 60 % 60),
                            static_cast<int>(seconds % 60)};
}

void FuzzSleep(void*, int milliseconds) {
    CommandFuzzHost& host = *g_host;
    bool first = host.sleeps++ == 0;
    if (first != (milliseconds == 1000) || (!first && milliseconds != 10 && milliseconds != 100))
        Finding("a pause of an unexpected length");
    host.clockMilliseconds += milliseconds;
}

int NoPath(void*, char*, size_t, size_t* length) {
    *length = 0;
    return pbxrt::kPathUnknown;
}

const char kSecret1[] = "fuzz-login-one:Kx7#qv2Wm9Pz4!bT8sRn";
const char kSecret2[] = "fuzz-login-two:Hg3$wc6Yd1Lf5?aJ0uQe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool loaded = pbxdrv::CreateModuleState() == 0;
    if (!loaded || size < 2) return 0;
    CommandFuzzHost host;
    g_host = &host;
    static const pbxrt::PlatformSeam seam{nullptr, FuzzTime, FuzzSleep, NoPath};
    pbxrt::InstallPlatformSeam(&seam);

    uint8_t settings = data[0];
    host.input = data + 2;
    host.size = size - 2;
    host.stopAt = 3u * data[1];
    host.loginText1 = settings & 2 ? kSecret1 : "";
    host.loginText2 = settings & 4 ? kSecret2 : "";
    host.fillLoginBuffer = (settings & 2) && (settings & 8);
    if (host.fillLoginBuffer) host.loginText1 = std::string(255, 'L');

    DriverContext& context = host.context;
    context.Owner = &host;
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
    context.Log = Log;
    context.SetAwaiting = SetAwaiting;
    context.MaxRetries = ((settings >> 4) & 3) - 1;
    context.AnswerTimeoutSec = ((settings >> 6) & 3) - 1;
    context.CommandMode = 1;
    context.EchoOn = settings & 1;
    HostStringInit(&context.InternalLines);

    if (pbxdrv::RunSelectedMode(&context) != 0) Finding("Run gave nonzero");
    if (host.previous == Callback::SetJobResult) Finding("SetJobResult not followed by FinishJob");

    HostStringRelease(&context.InternalLines);
    pbxrt::InstallPlatformSeam(nullptr);
    g_host = nullptr;
    return 0;
}
