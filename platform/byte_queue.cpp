/*
 * Holds bytes in a ring that may wrap past the block's end: a push grows the block if needed and
 * copies in up to two pieces, a pop moves the head on, and clearing frees the block.
 */
#include "platform/byte_queue.h"

#include <cstdlib>
#include <cstring>

namespace pbxrt {
namespace {

bool Grow(ByteQueue* queue, size_t needed) {
    size_t capacity = queue->capacity ? queue->capacity : 64;
    while (capacity < needed) {
        // One more doubling would overflow size_t.
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
    }
    auto* storage = static_cast<uint8_t*>(std::malloc(capacity));
    if (!storage) return false;
    // Unroll the ring so the bytes start at position 0 of the new block.
    size_t firstPart = queue->capacity - queue->head;
    // With capacity 64, head 60 and count 10, 4 bytes come from the end and 6 from the start.
    if (firstPart > queue->count) firstPart = queue->count;
    if (queue->count) {
        std::memcpy(storage, queue->storage + queue->head, firstPart);
        std::memcpy(storage + firstPart, queue->storage, queue->count - firstPart);
    }
    std::free(queue->storage);
    queue->storage = storage;
    queue->capacity = capacity;
    queue->head = 0;
    return true;
}

}  // namespace

void ByteQueueInit(ByteQueue* queue) { *queue = ByteQueue{nullptr, 0, 0, 0}; }

bool ByteQueuePush(ByteQueue* queue, const uint8_t* bytes, size_t count) {
    // Also keeps a queue without storage from reaching the modulo by zero capacity below.
    if (count == 0) return true;
    if (count > SIZE_MAX - queue->count) return false;
    if (queue->count + count > queue->capacity && !Grow(queue, queue->count + count)) return false;
    size_t tail = (queue->head + queue->count) % queue->capacity;
    size_t firstPart = queue->capacity - tail;
    if (firstPart > count) firstPart = count;
    std::memcpy(queue->storage + tail, bytes, firstPart);
    std::memcpy(queue->storage, bytes + firstPart, count - firstPart);
    queue->count += count;
    return true;
}

bool ByteQueuePop(ByteQueue* queue, uint8_t* byte) {
    if (queue->count == 0) return false;
    *byte = queue->storage[queue->head];
    queue->head = (queue->head + 1) % queue->capacity;
    queue->count -= 1;
    // An emptied queue restarts at 0, so the next bytes lie in one piece.
    if (queue->count == 0) queue->head = 0;
    return true;
}

void ByteQueueClear(ByteQueue* queue) {
    // Freeing null is harmless, so clearing twice works.
    std::free(queue->storage);
    ByteQueueInit(queue);
}

}  // namespace pbxrt
