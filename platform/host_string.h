// Host strings beyond the three public functions of driver.h: what the
// driver and the reference host need to read and share them.
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>

namespace pbxrt {

// The characters of `text`; a null pointer (memory the host never
// initialised) reads as the empty text.
PBXRT_API const char* HostStringText(const HostString& text);
// The number of characters before the terminating zero.
PBXRT_API size_t HostStringLength(const HostString& text);
// Makes `destination` share the characters of `source` (one more reference).
PBXRT_API void HostStringCopy(HostString* destination, const HostString& source);

}  // namespace pbxrt
