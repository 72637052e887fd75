#include "fuzz/fuzz_host.h"

#include "common/message_format.h"
#include "platform/pbxrt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pbxfuzz {
namespace {

FuzzHost& HostOf(void* owner) { return *static_cast<FuzzHost*>(owner); }

// Columns of a record line that a call record's texts come from, each with
// the zero the cut puts after it: the called number 34-53, the calling
// number 55-64.
constexpr size_t kCalledColumn = 34;
constexpr size_t kCalledWidth = 20;
constexpr size_t kCallingColumn = 55;
constexpr size_t kCallingWidth = 10;

// A text of a call record fits its field: terminated within the field's
// width, and, when the record line is known, lying inside that field.
void CheckField(const FuzzHost& host, const char* text, size_t column, size_t width, const char* what) {
    if (!text) Finding(what);
    if (host.line && (text < host.line + column || text > host.line + column + width)) Finding(what);
    if (!std::memchr(text, 0, width + 1)) Finding(what);
}

// The first input byte steers the ReadByte failures: a byte 0xFE in the
// stream stands for a time-out, 0xFD for another link error.
int PBX_CALLBACK ReadByte(void* owner, char* byte) {
    FuzzHost& host = HostOf(owner);
    if (host.position >= host.size) return READ_ABORT;
    uint8_t next = host.input[host.position++];
    if (next == 0xFE && host.position < host.size && host.input[host.position] == 0xFE) {
        host.position++;
        return READ_TIMEOUT;
    }
    if (next == 0xFD && host.position < host.size && host.input[host.position] == 0xFD) {
        host.position++;
        return -5;
    }
    *byte = static_cast<char>(next);
    return READ_OK;
}

// Record mode only listens: nothing it does may reach the exchange.
int PBX_CALLBACK WriteBytes(void*, const char*, int) { Finding("a write to the exchange in record mode"); }

int PBX_CALLBACK IsStopRequested(void* owner) {
    FuzzHost& host = HostOf(owner);
    // Bounded: a driver that loops without reading is a finding.
    return ++host.callbacks > 4 * host.size + 100000 ? 1 : 0;
}

void PBX_CALLBACK Log(void* owner, const DateTime* stamp, const char* text) {
    if (!stamp) Finding("a message without a time stamp");
    // Terminated within the driver's message buffer.
    if (!text || !std::memchr(text, 0, pbxdrv::kMessageCapacity)) Finding("a message not terminated in its buffer");
    HostOf(owner).callbacks++;
}

void PBX_CALLBACK StoreCallRecord(void* owner, int kind, const DateTime* startDate, const DateTime* startTime,
                                  const DateTimeSpan* duration, const char* calling, int, int unused1, int unused2,
                                  const char* called) {
    FuzzHost& host = HostOf(owner);
    if (kind != 105 || unused1 != 0 || unused2 != 0) Finding("a call record of the wrong kind");
    if (!startDate || !startTime || !duration) Finding("a call record without its dates");
    if (startDate->Days != startTime->Days || startDate == startTime) Finding("start date and time differ");
    CheckField(host, called, kCalledColumn, kCalledWidth, "the called number does not fit its field");
    CheckField(host, calling, kCallingColumn, kCallingWidth, "the calling number does not fit its field");
    host.callbacks++;
}

pbxrt::LocalTime FixedTime(void*) { return pbxrt::LocalTime{2025, 3, 10, 12, 0, 0}; }
void NoSleep(void*, int) {}
int NoPath(void*, char*, size_t, size_t* length) {
    *length = 0;
    return pbxrt::kPathUnknown;
}

}  // namespace

void Finding(const char* what) {
    std::fprintf(stderr, "record mode fuzz: %s\n", what);
    std::abort();
}

void PrepareFuzzHost(FuzzHost& host, const uint8_t* data, size_t size) {
    static const pbxrt::PlatformSeam seam{nullptr, FixedTime, NoSleep, NoPath};
    pbxrt::InstallPlatformSeam(&seam);
    host = FuzzHost{data, size, 0, 0, DriverContext{}, nullptr};
    DriverContext& context = host.context;
    context.Owner = &host;
    context.ReadByte = ReadByte;
    context.WriteBytes = WriteBytes;
    context.IsStopRequested = IsStopRequested;
    context.Log = Log;
    context.StoreCallRecord = StoreCallRecord;
    HostStringInit(&context.InternalLines);
    HostStringAssign(&context.InternalLines, "12, 013;x");
}

void ReleaseFuzzHost(FuzzHost& host) { HostStringRelease(&host.context.InternalLines); }

}  // namespace pbxfuzz
