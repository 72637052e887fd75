/*
 * Gives SQLite blocks that carry their capacity in a header and recycles freed ones through
 * per-size free lists. A request is rounded by RoundUp, matched to a list by ListOf and served
 * from there, or by malloc when that list is empty; a free reads the header to find the same list
 * again. Lists, counts and the malloc tally form one process-wide object behind one mutex, which
 * is not held during malloc or free. Installation has to precede SQLite's own start, because
 * sqlite3_config refuses it afterwards.
 */
#include "host/store/sqlite/sqlite_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sqlite3.h>

namespace pbxhost {

namespace {

// In front of every block: the bytes it can hold. Sixteen bytes, so that the
// block keeps the C library's alignment.
struct alignas(16) BlockHeader {
    // The rounded capacity, not the size asked for; it stays intact while the block is on a list,
    // as the link is written after the header.
    size_t usable;
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps a block aligned as malloc's");

// A free block kept for reuse; the link lives in the block's own bytes.
struct FreeBlock {
    FreeBlock* next;
};

constexpr size_t kSizeCount = 10;  // 32, 64, ... 16384
static_assert(kSmallestBlock << (kSizeCount - 1) == kLargestKeptBlock, "one list per power of two");

struct KeptBlocks {
    std::mutex mutex;
    FreeBlock* lists[kSizeCount] = {};
    // Length of the list at the same index; both change together under the mutex.
    size_t counts[kSizeCount] = {};
    uint64_t fromLibrary = 0;
};

KeptBlocks& Kept() {
    // Never destroyed: SQLite may free a block while the program exits.
    static KeptBlocks* kept = new KeptBlocks;
    return *kept;
}

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// The list for a kept size.
size_t ListOf(size_t usable) {
    size_t list = 0;
    // For 100 bytes it passes 32 and 64 and stops at 128, list 2. A size above kLargestKeptBlock
    // would give an index past the arrays, so callers check first.
    while ((kSmallestBlock << list) < usable) {
        ++list;
    }
    return list;
}

size_t RoundUp(size_t size) {
    if (size <= kLargestKeptBlock) {
        return kSmallestBlock << ListOf(size);
    }
    // Multiples of 8: 16385 becomes 16392. The result stays above kLargestKeptBlock, so such a
    // block is never taken for a listed one.
    return (size + 7) & ~static_cast<size_t>(7);
}

void* FromLibrary(size_t usable) {
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + usable));
    if (header == nullptr) {
        return nullptr;
    }
    header->usable = usable;
    return header + 1;
}

int MethodsInit(void*) { return SQLITE_OK; }
void MethodsShutdown(void*) { ReleaseKeptMemory(); }

bool InstallOnce() {
    static const sqlite3_mem_methods kMethods = {
        StoreMemoryAllocate, StoreMemoryFree, StoreMemoryResize, StoreMemorySize,
        StoreMemoryRoundUp,  MethodsInit,     MethodsShutdown,   nullptr,
    };
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) != SQLITE_OK) {
        return false;
    }
    // SQLite's own count of the memory in use takes a mutex of its own for
    // every block; pbxhost never asks for it.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
}

}  // namespace

bool UseStoreMemory() {
    // A refusal is remembered too: later calls return false without trying again.
    static const bool installed = InstallOnce();
    return installed;
}

void ReleaseKeptMemory() {
    KeptBlocks& kept = Kept();
    // The lists are detached under the lock and freed after it, so other threads need not wait for
    // the frees.
    FreeBlock* lists[kSizeCount];
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        for (size_t list = 0; list < kSizeCount; ++list) {
            lists[list] = kept.lists[list];
            kept.lists[list] = nullptr;
            kept.counts[list] = 0;
        }
    }
    for (FreeBlock* block : lists) {
        while (block != nullptr) {
            FreeBlock* next = block->next;
            std::free(HeaderOf(block));
            block = next;
        }
    }
}

void* StoreMemoryAllocate(int size) {
    // The second test catches the -1 of a size such as 2147483645, which would round to
    // 2147483648.
    if (size <= 0 || StoreMemoryRoundUp(size) < size) {
        return nullptr;
    }
    const size_t usable = RoundUp(static_cast<size_t>(size));
    KeptBlocks& kept = Kept();
    if (usable <= kLargestKeptBlock) {
        const size_t list = ListOf(usable);
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (FreeBlock* block = kept.lists[list]) {
            kept.lists[list] = block->next;
            --kept.counts[list];
            return block;
        }
        ++kept.fromLibrary;
    } else {
        std::lock_guard<std::mutex> lock(kept.mutex);
        ++kept.fromLibrary;
    }
    return FromLibrary(usable);
}

void StoreMemoryFree(void* block) {
    if (block == nullptr) {
        return;
    }
    const size_t usable = HeaderOf(block)->usable;
    if (usable <= kLargestKeptBlock) {
        const size_t list = ListOf(usable);
        KeptBlocks& kept = Kept();
        std::lock_guard<std::mutex> lock(kept.mutex);
        // At most 128 blocks in each list up to 4096 bytes and 8 in the two above: about 1.2 MB in
        // all, headers aside.
        const size_t keptAtMost = usable <= kLargestOftenKeptBlock ? kBlocksKeptPerSize : kLargeBlocksKeptPerSize;
        if (kept.counts[list] < keptAtMost) {
            auto* freed = static_cast<FreeBlock*>(block);
            freed->next = kept.lists[list];
            kept.lists[list] = freed;
            ++kept.counts[list];
            return;
        }
    }
    std::free(HeaderOf(block));
}

void* StoreMemoryResize(void* block, int size) {
    if (block == nullptr) {
        return StoreMemoryAllocate(size);
    }
    if (size <= 0) {
        // Unlike a realloc that frees on zero, the block stays the caller's.
        return nullptr;
    }
    const size_t usable = HeaderOf(block)->usable;
    const size_t wanted = RoundUp(static_cast<size_t>(size));
    // Growing from 40 to 60 bytes stays within 64 and needs no move; shrinking from 100 to 20 does
    // move, from 128 to 32.
    if (wanted == usable) {
        return block;
    }
    void* moved = StoreMemoryAllocate(size);
    if (moved == nullptr) {
        return nullptr;
    }
    // Only capacities are known, so the smaller one bounds the copy.
    std::memcpy(moved, block, usable < wanted ? usable : wanted);
    StoreMemoryFree(block);
    return moved;
}

int StoreMemorySize(void* block) { return block == nullptr ? 0 : static_cast<int>(HeaderOf(block)->usable); }

int StoreMemoryRoundUp(int size) {
    if (size <= 0) {
        return 0;
    }
    const size_t rounded = RoundUp(static_cast<size_t>(size));
    // A size that would round past the largest int is refused (-1).
    return rounded > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(rounded);
}

StoreMemoryCounts CountStoreMemory() {
    KeptBlocks& kept = Kept();
    std::lock_guard<std::mutex> lock(kept.mutex);
    size_t total = 0;
    for (size_t count : kept.counts) {
        total += count;
    }
    return StoreMemoryCounts{kept.fromLibrary, total};
}

}  // namespace pbxhost
