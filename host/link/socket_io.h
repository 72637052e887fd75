// Reading and writing a connected socket, shared by the tcp and listen links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/link/link.h"

namespace pbxhost {

ReadOutcome ReadSocket(int fd, int stopFd, int timeoutMs, uint8_t* bytes, size_t capacity, size_t& got);
// Sends all bytes; false when the peer failed, took nothing for
// kWriteTimeoutMs, or a stop came while waiting for it.
bool WriteSocket(int fd, int stopFd, const uint8_t* bytes, size_t count);
// Keeps a dead peer from going unnoticed for hours on a quiet line.
void TuneConnectedSocket(int fd);

}  // namespace pbxhost
