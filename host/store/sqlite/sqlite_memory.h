// SQLite's memory, kept by pbxhost. A SQLite built without its lookaside
// memory (as Debian's is) asks the C library for memory about three times
// for every row it stores and gives it back right after; SQLite is given
// instead these methods, which keep the freed blocks of small sizes on a
// list per size, as lookaside would have, and hand them out again.
//
// - Sizes up to kLargestKeptBlock are rounded up to a power of two (from
//   kSmallestBlock) and kept, at most kBlocksKeptPerSize free blocks per
//   size up to kLargestOftenKeptBlock and kLargeBlocksKeptPerSize above
//   (the few blocks of a page or two that SQLite takes while it splits a
//   page of a table or an index); the rest goes back to the C library at
//   once, so what is kept stays bounded. Larger sizes go straight to the C
//   library.
// - Every method may be called from any thread at the same time: one mutex
//   guards the lists.
// - UseStoreMemory installs the methods once per process, before SQLite
//   starts (OpenStore calls it); when SQLite was started already, it keeps
//   its own memory and nothing changes. ReleaseKeptMemory gives the kept free
//   blocks back (CloseStore calls it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pbxhost {

inline constexpr size_t kSmallestBlock = 32;
inline constexpr size_t kLargestOftenKeptBlock = 4096;
inline constexpr size_t kLargestKeptBlock = 16384;
inline constexpr size_t kBlocksKeptPerSize = 128;
inline constexpr size_t kLargeBlocksKeptPerSize = 8;

// Installs the methods below as SQLite's memory, once per process. True when
// SQLite uses them (now or since an earlier call).
bool UseStoreMemory();
// Gives every kept free block back to the C library.
void ReleaseKeptMemory();

// The methods as SQLite calls them (sqlite3_mem_methods), for the tests.
// StoreMemoryAllocate returns null when memory ran out or `size` is not
// positive or too large; StoreMemoryResize then returns null and leaves the
// block as it was.
void* StoreMemoryAllocate(int size);
void StoreMemoryFree(void* block);
void* StoreMemoryResize(void* block, int size);
// The bytes a block can hold (at least what was asked for).
int StoreMemorySize(void* block);
// What a request of `size` bytes is rounded up to; 0 for a size that is not
// positive, -1 for one that would round past the largest int (refused).
int StoreMemoryRoundUp(int size);

// What the methods did, for the tests: blocks taken from the C library, and
// free blocks kept now.
struct StoreMemoryCounts {
    uint64_t fromLibrary;
    size_t kept;
};
StoreMemoryCounts CountStoreMemory();

}  // namespace pbxhost
