// The runtime's host strings and byte queue.
#include "platform/byte_queue.h"
#include "platform/host_string.h"

#include <gtest/gtest.h>

#include <string>

namespace pbxrt {
namespace {

// Exercises a string whose copies point at the same characters and a byte queue that grows as it
// fills. The string test follows one text from assign through copy to release. The queue test
// keeps a plain record of what went in and compares it with what came out.
TEST(HostString, EmptyIsSharedAndCopiesShareCharacters) {
    HostString first;
    HostString second;
    HostStringInit(&first);
    HostStringInit(&second);
    EXPECT_EQ(first.Text, second.Text);
    EXPECT_STREQ(first.Text, "");
    ASSERT_EQ(HostStringAssign(&first, "66"), 0);
    EXPECT_STREQ(first.Text, "66");
    EXPECT_EQ(HostStringLength(first), 2u);
    HostStringCopy(&second, first);
    EXPECT_EQ(second.Text, first.Text);
    HostStringRelease(&first);
    EXPECT_STREQ(first.Text, "");
    EXPECT_STREQ(second.Text, "66");  // still held by the copy
    ASSERT_EQ(HostStringAssign(&second, ""), 0);
    EXPECT_EQ(HostStringLength(second), 0u);
    HostStringRelease(&second);
    HostString untouched{nullptr};
    EXPECT_STREQ(HostStringText(untouched), "");
}

TEST(ByteQueue, FirstInFirstOutAcrossWrapAndGrowth) {
    ByteQueue queue;
    ByteQueueInit(&queue);
    std::string expected;
    std::string served;
    unsigned char next = 0;
    // Interleave pushes and pops so the ring wraps before it grows.
    for (int round = 0; round < 50; ++round) {
        unsigned char block[37];
        for (unsigned char& byte : block) byte = next++;
        // A round adds 37 bytes and takes 30, so a pop in the loop cannot run dry; 7 stay behind
        // each time and 350 are waiting after the last round.
        ASSERT_TRUE(ByteQueuePush(&queue, block, sizeof block));
        expected.append(reinterpret_cast<char*>(block), sizeof block);
        for (int pop = 0; pop < 30; ++pop) {
            uint8_t byte = 0;
            ASSERT_TRUE(ByteQueuePop(&queue, &byte));
            served += static_cast<char>(byte);
        }
    }
    uint8_t byte = 0;
    while (ByteQueuePop(&queue, &byte)) served += static_cast<char>(byte);
    EXPECT_EQ(served, expected);
    EXPECT_EQ(ByteQueueSize(queue), 0u);
    ByteQueueClear(&queue);
    // Clearing gives up the storage, and a pop after it must still answer false.
    EXPECT_EQ(queue.storage, nullptr);
    EXPECT_FALSE(ByteQueuePop(&queue, &byte));
}

}  // namespace
}  // namespace pbxrt
