/* The smallest host of the driver, built against an installed tree: it
 * loads the module named by PBXDRV_MODULE, feeds record mode one outgoing
 * call and prints what the driver stored. It exits 0 only when exactly
 * that call came back. */
#include <pbxdrv/driver.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Ended 10 March 11:30 after 2:30, 12 pulses, from 201 to 0912345678 over
 * trunk 5, then a carriage return. */
static const char kRecordLine[] =
    "03101130 00230   12 M             0912345678           201"
    "                                         5   \r";

/* The driver hands Owner back to each callback unchanged, so this struct is how the callbacks pass
   state to main without globals. */
struct Host {
    size_t sent;
    int stored;
    char calledNumber[32];
    char callingNumber[32];
    int pulses;
};

/* Serves the record one byte per call. The minus 1 leaves out the literal's terminating null; once
   the last byte is gone, sent stays put and each further call answers READ_ABORT. */
static int PBX_CALLBACK ReadByte(void* owner, char* byte) {
    struct Host* host = owner;
    if (host->sent == sizeof kRecordLine - 1) return READ_ABORT;
    *byte = kRecordLine[host->sent++];
    return READ_OK;
}

static int PBX_CALLBACK IsStopRequested(void* owner) {
    (void)owner;
    return 0;
}

static void PBX_CALLBACK Log(void* owner, const DateTime* stamp, const char* text) {
    (void)owner;
    (void)stamp;
    printf("log: %s\n", text);
}

static void PBX_CALLBACK StoreCallRecord(void* owner, int kind, const DateTime* startDate, const DateTime* startTime,
                                         const DateTimeSpan* duration, const char* callingNumber, int pulses,
                                         int unused1, int unused2, const char* calledNumber) {
    struct Host* host = owner;
    (void)kind;
    (void)startDate;
    (void)startTime;
    (void)duration;
    (void)unused1;
    (void)unused2;
    /* A second record would overwrite the numbers below, but the count would then be 2 and main
       would return 1. */
    host->stored++;
    /* Copied, so that main can still read the number after the module is closed. A text of more
       than 31 characters is cut and still terminated. */
    snprintf(host->calledNumber, sizeof host->calledNumber, "%s", calledNumber);
    snprintf(host->callingNumber, sizeof host->callingNumber, "%s", callingNumber);
    host->pulses = pulses;
}

int main(void) {
    void* module = dlopen(PBXDRV_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "tiny_host: %s\n", dlerror());
        return 1;
    }
    /* ISO C defines no conversion from dlsym's object pointer to a function pointer, so the
       address is stored through a void* view of run. */
    RunFunction run;
    *(void**)&run = dlsym(module, "Run");
    if (run == NULL) {
        fprintf(stderr, "tiny_host: the module has no Run\n");
        return 1;
    }

    struct Host host = {0, 0, "", "", 0};
    DriverContext context;
    /* Members that are not set below must hold zero, not stack garbage, when the driver looks at
       them. */
    memset(&context, 0, sizeof context);
    context.Owner = &host;
    context.ReadByte = ReadByte;
    context.IsStopRequested = IsStopRequested;
    context.Log = Log;
    context.StoreCallRecord = StoreCallRecord;
    /* The string must be initialised before it is assigned, and it is released only after run has
       returned, because the context refers to it until then. */
    HostStringInit(&context.InternalLines);
    if (HostStringAssign(&context.InternalLines, "12, 13") != 0) return 1;

    run(&context);
    HostStringRelease(&context.InternalLines);
    dlclose(module);

    printf("stored %d: %s to %s, %d pulses\n", host.stored, host.callingNumber, host.calledNumber, host.pulses);
    return host.stored == 1 && strcmp(host.calledNumber, "0912345678") == 0 && strcmp(host.callingNumber, "201") == 0 &&
                   host.pulses == 12
               ? 0
               : 1;
}
