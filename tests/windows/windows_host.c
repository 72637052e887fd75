/* A Windows host in plain C, as an integrator writes one: it loads
 * pbxdrv.dll with LoadLibrary and GetProcAddress, gives it __stdcall
 * callbacks, runs record mode over a scripted call record line and command
 * mode over one scripted job, and checks what came back: the stored call,
 * the trace file beside its own .exe, the job's dialogue, and the stack.
 *
 * The stack: Run is called through a wrapper that compares the stack
 * pointer before and after the call (the C convention: the caller removes
 * the argument). Every callback notes where its arguments lie; a driver
 * that called a callback with the wrong convention would leave or remove
 * the arguments once more at every call, so the calls made from one loop
 * of the driver (ReadByte and IsStopRequested of record mode; FetchJob and
 * SetAwaiting(0) of the job loop) would each find the stack moved.
 *
 * Prints "N passed, N failed" and exits 0 only when every check passed. */
#include <pbxdrv/driver.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

/* int CallRunChecked(RunFunction run, DriverContext* context, int* stackMoved)
 * calls run(context) and stores how many bytes the stack pointer moved
 * across the call and its argument's removal (0 when balanced). */
__asm__(
    ".text\n"
    ".globl _CallRunChecked\n"
    "_CallRunChecked:\n"
    "  pushl %ebx\n"
    "  movl %esp, %ebx\n" /* the stack before Run's argument */
    "  pushl 12(%ebx)\n"  /* context */
    "  call *8(%ebx)\n"   /* run */
    "  addl $4, %esp\n"   /* the caller removes the argument */
    "  movl %esp, %ecx\n"
    "  subl %ebx, %ecx\n"
    "  movl 16(%ebx), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  movl %ebx, %esp\n"
    "  popl %ebx\n"
    "  ret\n");
int CallRunChecked(RunFunction run, DriverContext* context, int* stackMoved);

static int g_passed;
static int g_failed;
static int g_ownerChecks;
static int g_ownerWrong;

static void Check(int condition, const char* what) {
    if (condition) {
        ++g_passed;
    } else {
        ++g_failed;
        printf("FAILED: %s\n", what);
    }
}

/* ---- the host's state -------------------------------------------------- */

#define MAX_SCRIPT 512
#define MAX_TEXT 4096

typedef struct StackSite {
    uintptr_t arguments; /* where the first argument lay at the first call */
    int calls;
    int moved; /* calls that found it elsewhere */
} StackSite;

typedef struct Host {
    /* ReadByte answers: a byte (code READ_OK) or a code. */
    int codes[MAX_SCRIPT];
    unsigned char bytes[MAX_SCRIPT];
    int scriptLength;
    int scriptNext;
    int whenScriptEnds;
    char written[MAX_TEXT];
    size_t writtenLength;
    char logs[MAX_TEXT];
    size_t logsLength;
    int stores;
    int storeKind;
    DateTime storeStartDate;
    DateTime storeStartTime;
    DateTimeSpan storeDuration;
    char storeCalling[64];
    char storeCalled[64];
    int storePulses;
    int storeUnused1;
    int storeUnused2;
    int fetches;
    int finishes;
    int results;
    int retries;
    StackSite reads;
    StackSite stopChecks;
    StackSite fetchCalls;
    StackSite idleAwaits;
} Host;

static Host g_host;

static void NoteOwner(void* owner) {
    ++g_ownerChecks;
    if (owner != &g_host) ++g_ownerWrong;
}

static void NoteStack(StackSite* site, const void* firstArgument) {
    uintptr_t at = (uintptr_t)firstArgument;
    if (site->calls++ == 0)
        site->arguments = at;
    else if (site->arguments != at)
        ++site->moved;
}

static void ScriptBytes(const char* text, size_t length) {
    for (size_t index = 0; index < length && g_host.scriptLength < MAX_SCRIPT; ++index) {
        g_host.codes[g_host.scriptLength] = READ_OK;
        g_host.bytes[g_host.scriptLength++] = (unsigned char)text[index];
    }
}

static void ScriptCode(int code) {
    if (g_host.scriptLength < MAX_SCRIPT) g_host.codes[g_host.scriptLength++] = code;
}

static void AppendText(char* buffer, size_t* length, const char* text, size_t count) {
    if (*length + count + 1 > MAX_TEXT) return;
    memcpy(buffer + *length, text, count);
    *length += count;
    buffer[*length] = 0;
}

/* ---- the callbacks ----------------------------------------------------- */

static void PBX_CALLBACK GetLoginText(void* owner, char* buffer, int maximum) {
    NoteOwner(owner);
    (void)maximum;
    buffer[0] = 0; /* no login step */
}

static int PBX_CALLBACK FetchJob(void* owner, CommandJob* job) {
    NoteOwner(owner);
    NoteStack(&g_host.fetchCalls, &owner);
    if (g_host.fetches++ > 0) return 1; /* one job, then command mode ends */
    HostStringAssign(&job->Command, "66");
    HostStringAssign(&job->Directory, "201");
    HostStringAssign(&job->Category, "1");
    job->Active = 1;
    return 0;
}

static void PBX_CALLBACK RetryJob(void* owner, CommandJob* job) {
    NoteOwner(owner);
    (void)job;
    ++g_host.retries;
}

static void PBX_CALLBACK FinishJob(void* owner, CommandJob* job) {
    NoteOwner(owner);
    (void)job;
    ++g_host.finishes;
}

static void PBX_CALLBACK SetJobResult(void* owner, const char* code, CommandJob* job) {
    NoteOwner(owner);
    (void)code;
    (void)job;
    ++g_host.results;
}

static int PBX_CALLBACK ReadByte(void* owner, char* byte) {
    NoteOwner(owner);
    NoteStack(&g_host.reads, &owner);
    if (g_host.scriptNext >= g_host.scriptLength) return g_host.whenScriptEnds;
    int code = g_host.codes[g_host.scriptNext];
    if (code == READ_OK) *byte = (char)g_host.bytes[g_host.scriptNext];
    ++g_host.scriptNext;
    return code;
}

static int PBX_CALLBACK WriteBytes(void* owner, const char* bytes, int count) {
    NoteOwner(owner);
    if (count > 0) AppendText(g_host.written, &g_host.writtenLength, bytes, (size_t)count);
    return count;
}

static int PBX_CALLBACK IsStopRequested(void* owner) {
    NoteOwner(owner);
    NoteStack(&g_host.stopChecks, &owner);
    return 0;
}

static void PBX_CALLBACK StoreCallRecord(void* owner, int kind, const DateTime* startDate, const DateTime* startTime,
                                         const DateTimeSpan* duration, const char* callingNumber, int pulses,
                                         int unused1, int unused2, const char* calledNumber) {
    NoteOwner(owner);
    ++g_host.stores;
    g_host.storeKind = kind;
    g_host.storeStartDate = *startDate;
    g_host.storeStartTime = *startTime;
    g_host.storeDuration = *duration;
    snprintf(g_host.storeCalling, sizeof g_host.storeCalling, "%s", callingNumber);
    snprintf(g_host.storeCalled, sizeof g_host.storeCalled, "%s", calledNumber);
    g_host.storePulses = pulses;
    g_host.storeUnused1 = unused1;
    g_host.storeUnused2 = unused2;
}

static void PBX_CALLBACK LogMessage(void* owner, const DateTime* stamp, const char* text) {
    NoteOwner(owner);
    (void)stamp;
    AppendText(g_host.logs, &g_host.logsLength, text, strlen(text));
    AppendText(g_host.logs, &g_host.logsLength, "\n", 1);
}

static void PBX_CALLBACK SetAwaiting(void* owner, int flag) {
    NoteOwner(owner);
    if (flag == 0) NoteStack(&g_host.idleAwaits, &owner);
}

/* ---- helpers ----------------------------------------------------------- */

static void FillContext(DriverContext* context) {
    memset(context, 0, sizeof *context);
    context->Owner = &g_host;
    context->GetLoginText1 = GetLoginText;
    context->GetLoginText2 = GetLoginText;
    context->FetchJob = FetchJob;
    context->RetryJob = RetryJob;
    context->FinishJob = FinishJob;
    context->SetJobResult = SetJobResult;
    context->ReadByte = ReadByte;
    context->WriteBytes = WriteBytes;
    context->IsStopRequested = IsStopRequested;
    context->StoreCallRecord = StoreCallRecord;
    context->Log = LogMessage;
    context->SetAwaiting = SetAwaiting;
    context->MaxRetries = 2;
    context->AnswerTimeoutSec = 5;
    HostStringInit(&context->InternalLines);
}

/* Days from 30 December 1899 to the given date (proleptic Gregorian). */
static long DaysSince1899(int year, int month, int day) {
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long dayOfYear = (153L * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468 + 25569; /* 1970-01-01 is day 25569 */
}

static int Near(double value, double expected) { return value > expected - 1e-6 && value < expected + 1e-6; }

/* The directory of this program, with a trailing backslash. */
static void OwnDirectory(wchar_t* directory, size_t capacity) {
    DWORD length = GetModuleFileNameW(NULL, directory, (DWORD)capacity);
    if (length == 0 || length >= capacity) {
        directory[0] = 0;
        return;
    }
    wchar_t* last = wcsrchr(directory, L'\\');
    if (last) last[1] = 0;
}

static void TracePath(wchar_t* path, size_t capacity, const wchar_t* directory, const SYSTEMTIME* date) {
    _snwprintf(path, capacity, L"%ls%04u%02u%02u-comm.trace", directory, (unsigned)date->wYear, (unsigned)date->wMonth,
               (unsigned)date->wDay);
    path[capacity - 1] = 0;
}

static size_t ReadWholeFile(const wchar_t* path, char* buffer, size_t capacity) {
    FILE* file = _wfopen(path, L"rb");
    if (!file) return 0;
    size_t length = fread(buffer, 1, capacity - 1, file);
    fclose(file);
    buffer[length] = 0;
    return length;
}

/* ---- the two runs ------------------------------------------------------ */

static void RecordMode(RunFunction run) {
    SYSTEMTIME today;
    GetLocalTime(&today);
    wchar_t directory[MAX_PATH * 4];
    wchar_t traceToday[MAX_PATH * 4];
    OwnDirectory(directory, sizeof directory / sizeof directory[0]);
    TracePath(traceToday, sizeof traceToday / sizeof traceToday[0], directory, &today);
    DeleteFileW(traceToday); /* a run before this one left its line there */

    /* An outgoing call that ended on the 1st of this month at 12:00 after
     * 30 seconds: 12 pulses, from extension 201 to 0912345678, trunk 5. */
    char line[104];
    memset(line, ' ', 103);
    line[103] = 0;
    char head[16];
    snprintf(head, sizeof head, "%02u011200 00030", (unsigned)today.wMonth);
    memcpy(line, head, 14);
    memcpy(line + 15, "  12", 4);
    line[20] = 'M';
    memcpy(line + 34, "0912345678", 10);
    memcpy(line + 55, "201", 3);
    line[99] = '5';
    ScriptBytes(line, 103);
    ScriptBytes("\r", 1);
    g_host.whenScriptEnds = READ_ABORT;

    DriverContext context;
    FillContext(&context);
    int stackMoved = -1;
    int result = CallRunChecked(run, &context, &stackMoved);
    HostStringRelease(&context.InternalLines);

    Check(result == 0, "record mode: Run returns 0");
    Check(stackMoved == 0, "record mode: the stack is where it was after Run");
    Check(g_host.reads.calls >= 104 && g_host.reads.moved == 0,
          "record mode: every ReadByte finds the stack where the first one did");
    Check(g_host.stopChecks.calls >= 2 && g_host.stopChecks.moved == 0,
          "record mode: every IsStopRequested finds the stack where the first one did");
    Check(g_host.stores == 1, "record mode: one call stored");
    Check(g_host.storeKind == 105, "stored call: kind 105");
    Check(strcmp(g_host.storeCalling, "201") == 0, "stored call: calling number 201");
    Check(strcmp(g_host.storeCalled, "0912345678") == 0, "stored call: called number 0912345678");
    Check(g_host.storePulses == 12, "stored call: 12 pulses");
    Check(g_host.storeUnused1 == 0 && g_host.storeUnused2 == 0, "stored call: the two unnamed ints are 0");
    const double start = (double)DaysSince1899(today.wYear, today.wMonth, 1) + (11 * 3600 + 59 * 60 + 30) / 86400.0;
    Check(g_host.storeStartDate.Status == DATETIME_VALID && Near(g_host.storeStartDate.Days, start),
          "stored call: start date 11:59:30 on the 1st of this month");
    Check(g_host.storeStartTime.Status == DATETIME_VALID && Near(g_host.storeStartTime.Days, start),
          "stored call: start time equal to the start date");
    Check(g_host.storeDuration.Status == DATETIME_VALID && Near(g_host.storeDuration.Days, 30 / 86400.0),
          "stored call: 30 seconds long");

    /* The trace file of the day the line was written, beside this .exe. */
    SYSTEMTIME after;
    GetLocalTime(&after);
    wchar_t traceAfter[MAX_PATH * 4];
    TracePath(traceAfter, sizeof traceAfter / sizeof traceAfter[0], directory, &after);
    static char trace[MAX_TEXT];
    size_t length = ReadWholeFile(traceToday, trace, sizeof trace);
    if (length == 0) length = ReadWholeFile(traceAfter, trace, sizeof trace);
    Check(length == 10 + 103 + 1 + 2, "trace file: one line beside the .exe");
    int prefix = length > 10 && trace[2] == ':' && trace[5] == ':' && trace[8] == ':' && trace[9] == ' ';
    Check(prefix && memcmp(trace + 10, line, 103) == 0 && memcmp(trace + 113, " \r\n", 3) == 0,
          "trace file: time prefix, the line, its space and CR LF");
}

static void CommandMode(RunFunction run) {
    memset(&g_host, 0, sizeof g_host);
    /* The link check finds nothing waiting and its probe answered; the
     * wake-up gets the prompt; the command its answer. */
    ScriptCode(READ_TIMEOUT);
    ScriptBytes("S<", 2);
    ScriptBytes("EXECUTED\r\n", 10);
    ScriptCode(READ_TIMEOUT);
    g_host.whenScriptEnds = READ_ABORT;

    DriverContext context;
    FillContext(&context);
    context.CommandMode = 1;
    int stackMoved = -1;
    int result = CallRunChecked(run, &context, &stackMoved);
    HostStringRelease(&context.InternalLines);

    Check(result == 0, "command mode: Run returns 0");
    Check(stackMoved == 0, "command mode: the stack is where it was after Run");
    Check(g_host.fetchCalls.calls == 2 && g_host.fetchCalls.moved == 0,
          "command mode: both FetchJob calls find the stack at the same place");
    Check(g_host.idleAwaits.calls == 2 && g_host.idleAwaits.moved == 0,
          "command mode: both SetAwaiting(0) calls find the stack at the same place");
    Check(strstr(g_host.written, "SSSS;\rEXCAC:DIR=201,CAT=1;\r") != NULL,
          "command mode: wake-up, then the category change for 201");
    Check(g_host.finishes == 1 && g_host.results == 0 && g_host.retries == 0,
          "command mode: the job finished as answered");
    /* "Promjena kategorije je izvršena" in Windows-1250. */
    Check(strstr(g_host.logs,
                 "Promjena kategorije je izvr\x9a"
                 "ena\n") != NULL,
          "command mode: the change reported executed");
}

int main(void) {
    HMODULE module = LoadLibraryW(L"pbxdrv.dll");
    Check(module != NULL, "LoadLibrary(pbxdrv.dll)");
    if (!module) {
        printf("LoadLibrary failed: error %lu\n", (unsigned long)GetLastError());
        printf("%d passed, %d failed\n", g_passed, g_failed);
        return 1;
    }
    /* GetProcAddress gives a FARPROC; the C convention makes it a RunFunction. */
    FARPROC address = GetProcAddress(module, "Run");
    RunFunction run;
    Check(address != NULL, "GetProcAddress(Run), undecorated");
    memcpy(&run, &address, sizeof run);
    if (run) {
        RecordMode(run);
        CommandMode(run);
        Check(g_ownerChecks > 0 && g_ownerWrong == 0, "every callback got the host's Owner");
    }
    Check(FreeLibrary(module) != 0, "FreeLibrary(pbxdrv.dll)");
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
