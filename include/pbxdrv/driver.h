/*
 * pbxdrv — the telephone-exchange driver's interface for host applications.
 *
 * A host loads the driver module (libpbxdrv.so, pbxdrv.dll), fills a
 * DriverContext with its handle, its callbacks and its settings, and calls
 * Run with it on a thread of its choice. Run does one job per call:
 *
 *   record mode  (CommandMode == 0): reads the exchange's call record lines
 *                through ReadByte, reports each through Log, appends it to a
 *                daily trace file beside the host's executable, and hands
 *                every outgoing external call to StoreCallRecord.
 *   command mode (CommandMode != 0): fetches allow/bar jobs through FetchJob,
 *                sends each to the exchange's command port and reports the
 *                outcome through FinishJob, RetryJob, SetJobResult, Log.
 *
 * Run returns when the host asks it to stop (IsStopRequested nonzero), when
 * ReadByte answers READ_ABORT, or when FetchJob fails. It always returns 0.
 *
 * Threading: every callback is called on the thread that called Run, one at
 * a time, never after Run has returned. One Run at a time per loaded module.
 * A host may change MaxRetries, AnswerTimeoutSec, FramedInput and EchoOn
 * while Run runs (the driver reads them with relaxed atomic loads); a change
 * of CommandMode or InternalLines takes effect at the next Run.
 *
 * Texts crossing this interface are zero-terminated Windows-1250 strings.
 * Every pointer the driver passes to a callback is valid only during that
 * call, except the CommandJob pointer, which stays valid for the whole of
 * command mode.
 *
 * Layout: the records follow the 32-bit Windows layout (little-endian,
 * 4-byte pointers and ints, members packed on 4-byte boundaries). On a
 * 32-bit target the offsets below are exact and checked at compile time.
 * On a 64-bit target the same declarations give pointers and callbacks of
 * 8 bytes each, while reserved stretches stay arrays of 32-bit words.
 */
#ifndef PBXDRV_DRIVER_H
#define PBXDRV_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The callback convention: the callee removes its arguments on 32-bit x86. */
#if defined(__i386__) || defined(_M_IX86)
#  if defined(_MSC_VER)
#    define PBX_CALLBACK __stdcall
#  else
#    define PBX_CALLBACK __attribute__((stdcall))
#  endif
#else
#  define PBX_CALLBACK
#endif

/* Exported by pbxrt; hosts link it as the driver does. */
#if defined(_WIN32)
#  if defined(PBXRT_BUILDING)
#    define PBXRT_API __declspec(dllexport)
#  else
#    define PBXRT_API __declspec(dllimport)
#  endif
#else
#  define PBXRT_API __attribute__((visibility("default")))
#endif

/* Results of ReadByte. Any other nonzero value is a link error. */
#define READ_OK 0         /* one byte was stored                               */
#define READ_TIMEOUT (-3) /* nothing arrived within the host's read time-out */
#define READ_ABORT (-99)  /* the link is gone or the driver is to stop       */

/* Status of a DateTime or DateTimeSpan. */
#define DATETIME_VALID 0
#define DATETIME_INVALID 1
#define DATETIME_NULL 2

#pragma pack(push, 4)

/* A date and time: days since 30 December 1899 midnight, the fraction being
 * the time of day. The zero value (0.0, DATETIME_VALID) is that midnight. */
typedef struct DateTime {
    double Days;
    int32_t Status;
} DateTime;

/* A signed span of time in days. */
typedef struct DateTimeSpan {
    double Days;
    int32_t Status;
} DateTimeSpan;

/* A reference-counted text of the runtime (pbxrt). Text always points to
 * zero-terminated characters, never null; reference count, length and
 * capacity are kept in front of them. An empty string points to one shared
 * empty text. Create and change host strings only with the functions below. */
typedef struct HostString {
    char* Text;
} HostString;

/* The job record of command mode. The driver creates it at the start of
 * command mode (texts empty, dates zero, Active 0, Attempts 0, SentAt now),
 * the host fills a job into it during FetchJob, and the driver releases its
 * texts when command mode ends. Between jobs nothing is cleared: during
 * FetchJob the record still holds the previous job. */
typedef struct CommandJob {
    int32_t Active;            /* 0x00 nonzero: a job is placed / outstanding; the driver only sets 0 */
    uint32_t Reserved04;       /* 0x04 */
    HostString Command;        /* 0x08 "66" allow the external line, "67" bar it */
    HostString Directory;      /* 0x0C the extension number */
    HostString ReservedText10; /* 0x10 created empty, never used */
    uint32_t Reserved14[2];    /* 0x14 */
    HostString Category;       /* 0x1C the category value sent to the exchange */
    HostString ReservedText20; /* 0x20 created empty, never used */
    DateTime ReservedDate24;   /* 0x24 zero at creation, never used */
    DateTime ReservedDate30;   /* 0x30 zero at creation, never used */
    int32_t Attempts;          /* 0x3C answer time-outs; +1 at each, never reset by the driver */
    int32_t Reserved40;        /* 0x40 0 at creation */
    DateTime SentAt;           /* 0x44 the answer time-out runs from here */
    uint32_t Reserved50;       /* 0x50 */
    HostString ReservedText54; /* 0x54 created empty, never used */
} CommandJob;

/* Callbacks. Every one takes the host's Owner first. */

/* Store a zero-terminated login text of at most `maximum` (255) characters
 * in `buffer` (256 bytes); an empty text skips that login step. The texts
 * are sent to the exchange and nowhere else. */
typedef void(PBX_CALLBACK* GetLoginTextCallback)(void* owner, char* buffer, int maximum);
/* Place the next job in `job`: 0 placed (Command, Directory, Category set and
 * Active nonzero), negative no job now, positive failure (command mode ends). */
typedef int(PBX_CALLBACK* FetchJobCallback)(void* owner, CommandJob* job);
/* The job's answer timed out and Attempts is still within MaxRetries. */
typedef void(PBX_CALLBACK* RetryJobCallback)(void* owner, CommandJob* job);
/* The job is finished; without a SetJobResult just before, the exchange answered. */
typedef void(PBX_CALLBACK* FinishJobCallback)(void* owner, CommandJob* job);
/* Result code of a failed job: "0001" given up after too many time-outs,
 * "0003" unrecognised command, "0004" fields unsafe to send. */
typedef void(PBX_CALLBACK* SetJobResultCallback)(void* owner, const char* code, CommandJob* job);
/* Wait at most the host's read time-out for one byte from the exchange.
 * Returns READ_OK with the byte stored, READ_TIMEOUT, READ_ABORT, or another
 * nonzero value for a link error. */
typedef int(PBX_CALLBACK* ReadByteCallback)(void* owner, char* byte);
/* Send `count` bytes to the exchange. The result is not examined. */
typedef int(PBX_CALLBACK* WriteBytesCallback)(void* owner, const char* bytes, int count);
/* Nonzero asks the driver to stop. Must answer at once. */
typedef int(PBX_CALLBACK* IsStopRequestedCallback)(void* owner);
/* One outgoing external call. `kind` is always 105; start date and start time
 * both hold the call's start; the two unnamed ints are always 0. */
typedef void(PBX_CALLBACK* StoreCallRecordCallback)(void* owner, int kind, const DateTime* startDate,
                                                    const DateTime* startTime, const DateTimeSpan* duration,
                                                    const char* callingNumber, int pulses, int unused1, int unused2,
                                                    const char* calledNumber);
/* One message for the user, without a line end, stamped with local time. */
typedef void(PBX_CALLBACK* LogCallback)(void* owner, const DateTime* stamp, const char* text);
/* 1 while a sent job awaits the exchange's answer, 0 before every FetchJob. */
typedef void(PBX_CALLBACK* SetAwaitingCallback)(void* owner, int flag);

/* Filled by the host; the driver never writes it. */
typedef struct DriverContext {
    void* Owner;                             /* 0x000 passed back unchanged to every callback */
    uint32_t Reserved004[2];                 /* 0x004 */
    GetLoginTextCallback GetLoginText1;      /* 0x00C */
    GetLoginTextCallback GetLoginText2;      /* 0x010 */
    uint32_t Reserved014[6];                 /* 0x014 */
    FetchJobCallback FetchJob;               /* 0x02C */
    RetryJobCallback RetryJob;               /* 0x030 */
    FinishJobCallback FinishJob;             /* 0x034 */
    SetJobResultCallback SetJobResult;       /* 0x038 */
    uint32_t Reserved03C;                    /* 0x03C */
    ReadByteCallback ReadByte;               /* 0x040 */
    WriteBytesCallback WriteBytes;           /* 0x044 */
    IsStopRequestedCallback IsStopRequested; /* 0x048 */
    uint32_t Reserved04C;                    /* 0x04C */
    StoreCallRecordCallback StoreCallRecord; /* 0x050 */
    uint32_t Reserved054[6];                 /* 0x054 */
    LogCallback Log;                         /* 0x06C */
    SetAwaitingCallback SetAwaiting;         /* 0x070 */
    uint32_t Reserved074[4];                 /* 0x074 */
    int32_t MaxRetries;                      /* 0x084 time-outs after which a job is still sent again */
    int32_t AnswerTimeoutSec;                /* 0x088 seconds to wait for the exchange's answer */
    uint32_t Reserved08C;                    /* 0x08C */
    int32_t CommandMode;                     /* 0x090 nonzero: command mode; read once per Run */
    int32_t FramedInput;                     /* 0x094 nonzero: record lines arrive in STX/length/ETX frames */
    uint32_t Reserved098[30];                /* 0x098 */
    HostString InternalLines;                /* 0x110 internal trunk numbers, split by blanks, commas, semicolons */
    int32_t EchoOn;                          /* 0x114 nonzero: the exchange echoes every byte sent to it */
} DriverContext;

#pragma pack(pop)

/* The driver's one entry point (C calling convention). Returns 0 always,
 * also for a null context, in which case nothing happens. */
typedef int (*RunFunction)(DriverContext* context);

/* Host strings, from pbxrt. */
/* Make `text` the shared empty text; use on fresh memory. */
PBXRT_API void HostStringInit(HostString* text);
/* Replace the text with a copy of `value` (null means empty). 0 on success,
 * nonzero when memory ran out (the string is then left unchanged). */
PBXRT_API int HostStringAssign(HostString* text, const char* value);
/* Drop this reference; the string is left empty. */
PBXRT_API void HostStringRelease(HostString* text);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout checks: exact on every 32-bit target. */
#if defined(__cplusplus)
#  define PBXDRV_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#  define PBXDRV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
#include <stddef.h>
PBXDRV_STATIC_ASSERT(sizeof(DateTime) == 12, "DateTime is 12 bytes");
PBXDRV_STATIC_ASSERT(sizeof(DateTimeSpan) == 12, "DateTimeSpan is 12 bytes");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4 || defined(_M_IX86)
PBXDRV_STATIC_ASSERT(sizeof(DriverContext) == 280, "DriverContext is 280 bytes");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, Owner) == 0x000, "Owner");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, GetLoginText1) == 0x00C, "GetLoginText1");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, GetLoginText2) == 0x010, "GetLoginText2");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, FetchJob) == 0x02C, "FetchJob");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, RetryJob) == 0x030, "RetryJob");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, FinishJob) == 0x034, "FinishJob");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, SetJobResult) == 0x038, "SetJobResult");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, ReadByte) == 0x040, "ReadByte");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, WriteBytes) == 0x044, "WriteBytes");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, IsStopRequested) == 0x048, "IsStopRequested");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, StoreCallRecord) == 0x050, "StoreCallRecord");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, Log) == 0x06C, "Log");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, SetAwaiting) == 0x070, "SetAwaiting");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, MaxRetries) == 0x084, "MaxRetries");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, AnswerTimeoutSec) == 0x088, "AnswerTimeoutSec");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, CommandMode) == 0x090, "CommandMode");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, FramedInput) == 0x094, "FramedInput");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, InternalLines) == 0x110, "InternalLines");
PBXDRV_STATIC_ASSERT(offsetof(DriverContext, EchoOn) == 0x114, "EchoOn");
PBXDRV_STATIC_ASSERT(sizeof(CommandJob) == 88, "CommandJob is 88 bytes");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, Active) == 0x00, "Active");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, Command) == 0x08, "Command");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, Directory) == 0x0C, "Directory");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, ReservedText10) == 0x10, "text at 0x10");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, Category) == 0x1C, "Category");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, ReservedText20) == 0x20, "text at 0x20");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, ReservedDate24) == 0x24, "date at 0x24");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, ReservedDate30) == 0x30, "date at 0x30");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, Attempts) == 0x3C, "Attempts");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, Reserved40) == 0x40, "int at 0x40");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, SentAt) == 0x44, "SentAt");
PBXDRV_STATIC_ASSERT(offsetof(CommandJob, ReservedText54) == 0x54, "text at 0x54");
#endif

#endif /* PBXDRV_DRIVER_H */
