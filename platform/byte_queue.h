// A first-in, first-out queue of bytes with cheap removal at the front: a
// ring over one block that grows by doubling when full.
#pragma once

#include <pbxdrv/driver.h>

#include <cstddef>
#include <cstdint>

namespace pbxrt {

struct ByteQueue {
    uint8_t* storage;
    size_t capacity;
    size_t head;   // position of the first byte
    size_t count;  // bytes held
};

PBXRT_API void ByteQueueInit(ByteQueue* queue);
// Appends `count` bytes at the back; false (queue unchanged) when memory ran out.
PBXRT_API bool ByteQueuePush(ByteQueue* queue, const uint8_t* bytes, size_t count);
// Removes the first byte into `byte`; false when the queue is empty.
PBXRT_API bool ByteQueuePop(ByteQueue* queue, uint8_t* byte);
// Empties the queue and releases its storage.
PBXRT_API void ByteQueueClear(ByteQueue* queue);

inline size_t ByteQueueSize(const ByteQueue& queue) { return queue.count; }

}  // namespace pbxrt
