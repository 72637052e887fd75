// A minimal record-mode host for fuzzing: the input is what the exchange
// sends, the callbacks check what the driver hands over and keep nothing.
// Command mode has a host of its own (command_mode_fuzz.cpp).
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>
#include <cstdint>

namespace pbxfuzz {

struct FuzzHost {
    const uint8_t* input;
    size_t size;
    size_t position;
    unsigned long callbacks;
    DriverContext context;
    // The record line the run builds, when the target knows it: the texts
    // of a call record must lie within their columns of it.
    const char* line;
};

// Fills `host` for one run over `data`; the clock and the executable path
// are replaced so that no real time passes and no file is written.
void PrepareFuzzHost(FuzzHost& host, const uint8_t* data, size_t size);
void ReleaseFuzzHost(FuzzHost& host);

// Reports a broken invariant and ends the run, so the fuzzer keeps the input.
[[noreturn]] void Finding(const char* what);

}  // namespace pbxfuzz
