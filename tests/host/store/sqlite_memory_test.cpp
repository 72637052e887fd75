// SQLite's memory as pbxhost keeps it: every block holds what was asked for,
// freed blocks come back for the next request of their size instead of
// going to the C library and back, the kept blocks stay bounded, and the
// lists hold up while several threads use them at once.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/store/messages.h"
#include "host/store/sqlite/sqlite_connection.h"
#include "host/store/sqlite/sqlite_memory.h"
#include "host/store/store.h"
#include "host_test_support.h"

namespace {

using namespace pbxhost;

// The kept lists and their counts belong to the process, not to a test, so both hooks empty them.
// That lets a test compare the kept count with exact numbers, while fromLibrary is compared only
// with a reading taken earlier in the same test.
class StoreMemory : public ::testing::Test {
protected:
    void SetUp() override { ReleaseKeptMemory(); }
    void TearDown() override { ReleaseKeptMemory(); }
};

TEST_F(StoreMemory, EveryBlockHoldsWhatWasAskedForAndIsAligned) {
    // The sizes sit on and just beside 32, 256 and 4096, where a mistake in rounding by one byte
    // would show.
    const int sizes[] = {1, 8, 31, 32, 33, 100, 255, 256, 257, 1000, 4095, 4096, 4097, 5000, 65536, 1 << 20};
    for (int size : sizes) {
        SCOPED_TRACE(size);
        void* block = StoreMemoryAllocate(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_GE(StoreMemorySize(block), size);
        EXPECT_EQ(StoreMemorySize(block), StoreMemoryRoundUp(size)) << "SQLite relies on the rounded size";
        // Writing up to the reported size, not just the requested one, would run past the end of a
        // block that claims more than it has.
        std::memset(block, 0x5A, static_cast<size_t>(StoreMemorySize(block)));  // all of it is the caller's
        StoreMemoryFree(block);
    }
    // INT32_MAX cannot be rounded up to a multiple of 16 within an int: the next one is
    // 2147483648. It must come back as null, not as a wrapped, small size.
    for (int refused : {0, -1, INT32_MAX}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(StoreMemoryAllocate(refused), nullptr);
    }
    EXPECT_EQ(StoreMemoryRoundUp(0), 0);
    StoreMemoryFree(nullptr);
    EXPECT_EQ(StoreMemorySize(nullptr), 0);
}

TEST_F(StoreMemory, AFreedBlockServesTheNextRequestOfItsSize) {
    void* first = StoreMemoryAllocate(100);
    // Read after the first allocation, so the baseline already includes that block wherever it
    // came from.
    const uint64_t taken = CountStoreMemory().fromLibrary;
    StoreMemoryFree(first);
    EXPECT_EQ(CountStoreMemory().kept, 1u);
    void* second = StoreMemoryAllocate(120);  // the same rounded size
    EXPECT_EQ(second, first);
    EXPECT_EQ(CountStoreMemory().fromLibrary, taken) << "nothing new from the C library";
    EXPECT_EQ(CountStoreMemory().kept, 0u);
    StoreMemoryFree(second);

    // One byte past the limit. The kept count stays at the 1 left by the block freed just above;
    // had the large block been kept too, it would be 2.
    void* large = StoreMemoryAllocate(static_cast<int>(kLargestKeptBlock) + 1);
    StoreMemoryFree(large);
    EXPECT_EQ(CountStoreMemory().kept, 1u) << "a large block goes back at once";
}

TEST_F(StoreMemory, KeptBlocksStayBoundedAndGoBackOnRelease) {
    std::vector<void*> blocks;
    // All blocks are held until the loop ends. Freeing them inside it would let each request reuse
    // the block before it, and the lists would never reach their bound.
    for (size_t index = 0; index < kBlocksKeptPerSize + 50; ++index) {
        blocks.push_back(StoreMemoryAllocate(64));
        blocks.push_back(StoreMemoryAllocate(2000));
    }
    for (void* block : blocks) {
        StoreMemoryFree(block);
    }
    // The bound applies to each size separately, so two sizes keep two full lists and the 50 extra
    // blocks of each are not kept.
    EXPECT_EQ(CountStoreMemory().kept, 2 * kBlocksKeptPerSize);
    ReleaseKeptMemory();
    EXPECT_EQ(CountStoreMemory().kept, 0u);
    // A block of two pages, as a page split takes: a few are kept.
    blocks.clear();
    for (size_t index = 0; index < kLargeBlocksKeptPerSize + 5; ++index) {
        blocks.push_back(StoreMemoryAllocate(9000));
    }
    for (void* block : blocks) {
        StoreMemoryFree(block);
    }
    EXPECT_EQ(CountStoreMemory().kept, kLargeBlocksKeptPerSize);
    const uint64_t taken = CountStoreMemory().fromLibrary;
    // Takes one block from the full list and puts it back, so neither count changes.
    StoreMemoryFree(StoreMemoryAllocate(8500));
    EXPECT_EQ(CountStoreMemory().fromLibrary, taken) << "the same rounded size, from the list";
    ReleaseKeptMemory();
    EXPECT_EQ(CountStoreMemory().kept, 0u);
}

TEST_F(StoreMemory, ResizingKeepsTheContentAndTheBlockWhenItStillFits) {
    auto* block = static_cast<unsigned char*>(StoreMemoryAllocate(40));
    for (int index = 0; index < 40; ++index) {
        // Each byte holds its own index, so content that is cut short or shifted by a move is
        // noticed.
        block[index] = static_cast<unsigned char>(index);
    }
    EXPECT_EQ(StoreMemoryResize(block, 60), block) << "60 rounds to the same size as 40";
    struct Step {
        int size;
    };
    // The sizes grow and then shrink across several roundings but never drop below 40, so the 40
    // numbered bytes must survive every step.
    for (Step step : {Step{300}, Step{10000}, Step{5000}, Step{200}, Step{40}}) {
        SCOPED_TRACE(step.size);
        auto* moved = static_cast<unsigned char*>(StoreMemoryResize(block, step.size));
        ASSERT_NE(moved, nullptr);
        EXPECT_GE(StoreMemorySize(moved), step.size);
        for (int index = 0; index < 40; ++index) {
            ASSERT_EQ(moved[index], index);
        }
        block = moved;
    }
    // After a refusal the caller still owns the old block, which is why it is read and then freed
    // below.
    EXPECT_EQ(StoreMemoryResize(block, 0), nullptr) << "refused";
    EXPECT_EQ(block[39], 39) << "a refused resize leaves the block as it was";
    StoreMemoryFree(block);
    void* fresh = StoreMemoryResize(nullptr, 50);
    EXPECT_NE(fresh, nullptr);
    StoreMemoryFree(fresh);
}

TEST_F(StoreMemory, ThreadsAtOnceNeverShareABlock) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is read after the joins, so no lock
    // is needed.
    std::vector<int> faults(kThreads, 0);
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([thread, &faults] {
            std::vector<unsigned char*> held;
            uint32_t seed = 12345u + static_cast<uint32_t>(thread);
            for (int round = 0; round < kRounds; ++round) {
                // The unsigned product wraps by definition, and each thread has its own fixed
                // seed, so the sizes, from 1 to 3000, are the same in every run.
                seed = seed * 1103515245u + 12345u;
                const int size = 1 + static_cast<int>((seed >> 8) % 3000);
                auto* block = static_cast<unsigned char*>(StoreMemoryAllocate(size));
                block[0] = static_cast<unsigned char>(thread);
                block[size - 1] = static_cast<unsigned char>(thread);
                held.push_back(block);
                // An odd factor and an odd increment flip the low bit each round, so at first
                // every second round frees a block. Once 17 are held every round frees one,
                // leaving 16, so blocks keep moving through the lists.
                if (held.size() > 16 || (seed & 1) != 0) {
                    unsigned char* old = held.front();
                    held.erase(held.begin());
                    if (old[0] != thread) {
                        ++faults[static_cast<size_t>(thread)];
                    }
                    StoreMemoryFree(old);
                }
            }
            for (unsigned char* block : held) {
                StoreMemoryFree(block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(faults, std::vector<int>(kThreads, 0)) << "a block was handed to two threads";
}

// Through a real store: once SQLite has what it needs, storing rows takes
// no more memory from the C library.
TEST_F(StoreMemory, StoringRowsTakesNothingNewFromTheLibraryOnceWarm) {
    if (!UseStoreMemory()) {
        GTEST_SKIP() << "SQLite was started before this test in this process; run it on its own";
    }
    const std::string directory = hosttest::MakeTemporaryDirectory("pbxhost-memory");
    ASSERT_FALSE(directory.empty());
    Store store;
    std::string error;
    ASSERT_TRUE(OpenStore(directory + "/pbxhost.db", store, error)) << error;
    const MessageRow message{"2025-01-02 03:04:05", std::string(150, 'm'), 0, "2025-01-02 03:04:05"};
    // An ASSERT inside the lambda leaves the lambda only, not the test. One transaction spans the
    // whole batch, so the rows are not committed one by one.
    auto storeRows = [&](int count) {
        ASSERT_EQ(sqlite3_exec(pbxhost::SqliteHandle(store), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int index = 0; index < count; ++index) {
            ASSERT_TRUE(InsertMessage(store, message, error)) << error;
        }
        ASSERT_EQ(sqlite3_exec(pbxhost::SqliteHandle(store), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    };
    storeRows(3000);  // past the page cache's growth
    const uint64_t before = CountStoreMemory().fromLibrary;
    storeRows(1000);
    // Fewer than ten new blocks for 1000 rows is under one per hundred, so a request repeated for
    // each row cannot hide in the allowance.
    EXPECT_LT(CountStoreMemory().fromLibrary - before, 10u) << "rows take their memory from the kept blocks";
    CloseStore(store);
    std::filesystem::remove_all(directory);
}

}  // namespace
