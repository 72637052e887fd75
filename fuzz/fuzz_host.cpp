#include "fuzz/fuzz_host.h"

#include "platform/pbxrt.h"

#include <cstdlib>
#include <cstring>

namespace pbxfuzz {
namespace {

FuzzHost& HostOf(void* owner) { return *static_cast<FuzzHost*>(owner); }

// Every text the driver hands over must be zero-terminated and readable.
void Touch(const char* text) {
    if (!text) std::abort();
    volatile size_t length = std::strlen(text);
    (void)length;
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

int PBX_CALLBACK WriteBytes(void* owner, const char* bytes, int count) {
    if (count < 0 || (count > 0 && !bytes)) std::abort();
    volatile char sink = 0;
    for (int at = 0; at < count; ++at) sink = static_cast<char>(sink ^ bytes[at]);
    HostOf(owner).callbacks++;
    return count;
}

int PBX_CALLBACK IsStopRequested(void* owner) {
    FuzzHost& host = HostOf(owner);
    // Bounded: a driver that loops without reading is a finding.
    return ++host.callbacks > 4 * host.size + 100000 ? 1 : 0;
}

void PBX_CALLBACK Log(void* owner, const DateTime* stamp, const char* text) {
    if (!stamp) std::abort();
    Touch(text);
    HostOf(owner).callbacks++;
}

void PBX_CALLBACK StoreCallRecord(void* owner, int kind, const DateTime* startDate, const DateTime* startTime,
                                  const DateTimeSpan* duration, const char* calling, int, int unused1, int unused2,
                                  const char* called) {
    if (kind != 105 || unused1 != 0 || unused2 != 0 || !startDate || !startTime || !duration) std::abort();
    if (startDate->Days != startTime->Days) std::abort();
    Touch(calling);
    Touch(called);
    HostOf(owner).callbacks++;
}

pbxrt::LocalTime FixedTime(void*) { return pbxrt::LocalTime{2025, 3, 10, 12, 0, 0}; }
void NoSleep(void*, int) {}
bool NoPath(void*, std::string&) { return false; }

}  // namespace

void PrepareFuzzHost(FuzzHost& host, const uint8_t* data, size_t size) {
    static const pbxrt::PlatformSeam seam{nullptr, FixedTime, NoSleep, NoPath};
    pbxrt::InstallPlatformSeam(&seam);
    host = FuzzHost{data, size, 0, 0, DriverContext{}};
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
